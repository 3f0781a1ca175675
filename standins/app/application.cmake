# The demo application's identity: the build uses it for a program folder
# that has no application.cmake of its own (docs/application-identity.md).
set(APPLICATION_ID "com.zemtra.norvale")
set(APPLICATION_TITLE "Norvale")
set(BINARY_NAME "norvale")
set(APPLICATION_VERSION "0.1.0")
set(APPLICATION_SUMMARY "Live figures of this machine")
set(APPLICATION_DESCRIPTION "Norvale shows live figures of the machine it runs on and counts primes
on a pool of worker processes, with buttons to refresh the figures and to
start the work.")
set(APPLICATION_ICON "../../runner/data/app_icon.png")
