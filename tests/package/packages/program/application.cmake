# A second application's identity, so that its package installs and runs
# beside the demo's; its texts carry the characters that each file format
# escapes its own way.
set(APPLICATION_ID "org.example.packagedfigures")
set(APPLICATION_TITLE "Packaged \"Figures\" & Co's #1")
set(BINARY_NAME "packaged-figures")
set(APPLICATION_VERSION "1.2.0")
set(APPLICATION_SUMMARY "Figures computed with packages from PyPI")
set(APPLICATION_DESCRIPTION "Packaged Figures computes its figures with numpy, pydantic,
cryptography and Pillow, which come with it, and shows that every one of
them works where the application is installed.

It is <the> second application of this kind on the machine & runs beside
the first.")
set(APPLICATION_ICON "icon.png")
set(APPLICATION_HOMEPAGE "https://figures.example.org/")
set(APPLICATION_DEVELOPER "Example Figures Team")
set(APPLICATION_DEVELOPER_ID "org.example")
set(APPLICATION_MAINTAINER "Figures Maintainers <figures@example.org>")
set(APPLICATION_COPYRIGHT "2026 Example Figures Team")
set(APPLICATION_LICENSE "MIT")
set(APPLICATION_LICENSE_TEXT "Permission is hereby granted, free of charge, to any person obtaining a
copy of this software and associated documentation files (the \"Software\"),
to deal in the Software without restriction, including without limitation
the rights to use, copy, modify, merge, publish, distribute, sublicense,
and/or sell copies of the Software, and to permit persons to whom the
Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in
all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING
FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER
DEALINGS IN THE SOFTWARE.")
set(APPLICATION_CATEGORIES "Science;Math")
set(APPLICATION_KEYWORDS "figures;packages")
# The author's release: its date, its changelog, and what of the program's
# folder is the author's tooling, not the program.
set(APPLICATION_RELEASE_DATE "2027-01-15")
set(APPLICATION_CHANGELOG "changelog")
set(APPLICATION_PROGRAM_EXCLUDE "tests;**/*.orig")
