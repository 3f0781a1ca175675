"""The application's identity file as the build reads it
(cmake/NorvaleApplication.cmake): each value that a part of the system would
refuse stops configuring with the file's and the variable's names; a good
file gives its values, and the optional ones the demo's. The names that a
Flutter application sets itself are checked as the plugin folder checks
them.

    identity_test.py SOURCE_DIR CMAKE
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib


def png(width, height):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + b"\0\0\0\xff" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


GOOD = {
    "APPLICATION_ID": "org.example.my_app",
    "APPLICATION_TITLE": "My App",
    "BINARY_NAME": "my-app",
    "APPLICATION_VERSION": "1.2.0",
    "APPLICATION_SUMMARY": "Does what it does",
    "APPLICATION_DESCRIPTION": "My App does\\n\\nwhat it does.",
    "APPLICATION_ICON": "icon.png",
}

# (case, changes to GOOD (None: not set), the variable the error names, and
# where given, the end of the error's text).
CASES = [
    ("one element", {"APPLICATION_ID": "myapp"}, "APPLICATION_ID",
     "not starting with a digit, e.g. org.example.MyApp"),
    ("element starts with a digit", {"APPLICATION_ID": "org.2example.app"}, "APPLICATION_ID"),
    ("empty element", {"APPLICATION_ID": "org..app"}, "APPLICATION_ID"),
    ("trailing dot", {"APPLICATION_ID": "org.example."}, "APPLICATION_ID"),
    ("blank in the ID", {"APPLICATION_ID": "org.example.my app"}, "APPLICATION_ID"),
    ("ID too long", {"APPLICATION_ID": "org." + "a" * 252}, "APPLICATION_ID"),
    ("ID not set", {"APPLICATION_ID": None}, "APPLICATION_ID"),
    ("interpreter's name python3", {"BINARY_NAME": "python3"}, "BINARY_NAME",
     "a command of that name starts a Python interpreter instead of the application"),
    ("interpreter's name python3.12", {"BINARY_NAME": "python3.12"}, "BINARY_NAME"),
    ("interpreter's name python", {"BINARY_NAME": "python"}, "BINARY_NAME"),
    ("upper case package name", {"BINARY_NAME": "MyApp"}, "BINARY_NAME",
     "starting with a letter or digit"),
    ("underscore in package name", {"BINARY_NAME": "my_app"}, "BINARY_NAME"),
    ("one-letter package name", {"BINARY_NAME": "m"}, "BINARY_NAME"),
    ("version with a revision", {"APPLICATION_VERSION": "1.0-1"}, "APPLICATION_VERSION"),
    ("version with an epoch", {"APPLICATION_VERSION": "1:1.0"}, "APPLICATION_VERSION"),
    ("version not starting with a digit", {"APPLICATION_VERSION": "v1.0"}, "APPLICATION_VERSION"),
    ("empty version", {"APPLICATION_VERSION": ""}, "APPLICATION_VERSION"),
    ("summary of two lines", {"APPLICATION_SUMMARY": "Does\\nwhat it does"},
     "APPLICATION_SUMMARY"),
    ("summary too long", {"APPLICATION_SUMMARY": "x" * 81}, "APPLICATION_SUMMARY"),
    ("summary with a full stop", {"APPLICATION_SUMMARY": "Does it."}, "APPLICATION_SUMMARY"),
    ("empty summary", {"APPLICATION_SUMMARY": ""}, "APPLICATION_SUMMARY"),
    ("title of two lines", {"APPLICATION_TITLE": "My\\nApp"}, "APPLICATION_TITLE"),
    ("empty description", {"APPLICATION_DESCRIPTION": " \\n "}, "APPLICATION_DESCRIPTION"),
    ("missing icon", {"APPLICATION_ICON": "none.png"}, "APPLICATION_ICON"),
    ("icon that is no PNG", {"APPLICATION_ICON": "text.png"}, "APPLICATION_ICON"),
    ("icon that is not square", {"APPLICATION_ICON": "wide.png"}, "APPLICATION_ICON",
     "is 64x48 pixels: it must be square"),
    ("icon of no theme size", {"APPLICATION_ICON": "odd.png"}, "APPLICATION_ICON",
     "is 50x50 pixels, a size that the hicolor icon theme has no folder for: it must be one "
     "of 16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512 pixels square"),
    ("square icon of no theme size", {"APPLICATION_ICON": "hundred.png"}, "APPLICATION_ICON",
     "is 100x100 pixels, a size that the hicolor icon theme has no folder for"),
    ("maintainer without address", {"APPLICATION_MAINTAINER": "Me"}, "APPLICATION_MAINTAINER"),
    ("home page that is no URL", {"APPLICATION_HOMEPAGE": "example.org"},
     "APPLICATION_HOMEPAGE"),
    ("licence that is no SPDX identifier", {"APPLICATION_LICENSE": "My licence"},
     "APPLICATION_LICENSE"),
    ("release date of another form", {"APPLICATION_RELEASE_DATE": "10.12.2026"},
     "APPLICATION_RELEASE_DATE", "is no date of the form YYYY-MM-DD, e.g. 2026-12-10"),
    ("release date of no month", {"APPLICATION_RELEASE_DATE": "2026-13-01"},
     "APPLICATION_RELEASE_DATE"),
    ("missing changelog", {"APPLICATION_CHANGELOG": "none"}, "APPLICATION_CHANGELOG"),
    ("changelog of another version", {"APPLICATION_CHANGELOG": "changelog"},
     "APPLICATION_CHANGELOG", "does not start with an entry of this package's version: its "
     "first line must start with \"my-app (1.2.0) \""),
    ("program exclusion outside the program", {"APPLICATION_PROGRAM_EXCLUDE": "../secrets"},
     "APPLICATION_PROGRAM_EXCLUDE"),
]

READER = """
cmake_minimum_required(VERSION 3.25)
list(APPEND CMAKE_MODULE_PATH "{source}/cmake")
include(NorvaleApplication)
norvale_read_application_identity("${{FILE}}")
foreach(variable APPLICATION_ID BINARY_NAME APPLICATION_ICON APPLICATION_ICON_SIZE
                 APPLICATION_MAINTAINER APPLICATION_LICENSE APPLICATION_CATEGORIES
                 APPLICATION_KEYWORDS)
  message(NOTICE "${{variable}}=${{${{variable}}}}")
endforeach()
"""


# The names that a Flutter application's linux/CMakeLists.txt sets itself,
# as the plugin folder checks them: (case, names, the variable the error
# names, or None where they pass). There BINARY_NAME is the executable's
# name, which Flutter's template writes with an underscore.
FLUTTER_CASES = [
    ("Flutter's own names", {"BINARY_NAME": "my_app", "APPLICATION_ID": "org.example.my_app",
                             "APPLICATION_TITLE": "My App"}, None),
    ("executable named python3", {"BINARY_NAME": "python3"}, "BINARY_NAME"),
    ("executable named python3.13", {"BINARY_NAME": "python3.13"}, "BINARY_NAME"),
    ("ID of one element", {"APPLICATION_ID": "my_app"}, "APPLICATION_ID"),
]

NAMES_CHECK = """
cmake_minimum_required(VERSION 3.25)
list(APPEND CMAKE_MODULE_PATH "{source}/cmake")
include(NorvaleApplication)
{names}
norvale_check_application_names("the application's CMakeLists.txt")
"""


def check_flutter_names(cmake, source, folder):
    failures = []
    for case, names, variable in FLUTTER_CASES:
        script = os.path.join(folder, "names.cmake")
        with open(script, "w", encoding="utf-8") as f:
            f.write(NAMES_CHECK.format(source=source, names="\n".join(
                f'set({name} "{value}")' for name, value in names.items())))
        result = subprocess.run([cmake, "-P", script], capture_output=True, text=True)
        named = f"the application's CMakeLists.txt: {variable} "
        if variable is None and result.returncode != 0:
            failures.append(f"{case}: refused\n{result.stderr}")
        elif variable is not None and (result.returncode == 0 or
                                       named not in " ".join(result.stderr.split())):
            failures.append(f"{case}: expected an error naming {named!r}, got "
                            f"{result.returncode}\n{result.stderr}")
    return failures


def write_identity(folder, values):
    with open(os.path.join(folder, "application.cmake"), "w", encoding="utf-8") as f:
        for name, value in values.items():
            if value is not None:
                f.write(f'set({name} "{value}")\n')


def read_identity(cmake, reader, folder):
    return subprocess.run([cmake, f"-DFILE={folder}/application.cmake", "-P", reader],
                          capture_output=True, text=True)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    source, cmake = argv[1:]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        reader = os.path.join(folder, "reader.cmake")
        with open(reader, "w", encoding="utf-8") as f:
            f.write(READER.format(source=source))
        for name, data in (("icon.png", png(48, 48)), ("wide.png", png(64, 48)),
                           ("odd.png", png(50, 50)), ("hundred.png", png(100, 100)),
                           ("text.png", b"not a picture\n"),
                           ("changelog", b"my-app (1.1.0) unstable; urgency=medium\n")):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)

        write_identity(folder, GOOD)
        result = read_identity(cmake, reader, folder)
        expected = [
            "APPLICATION_ID=org.example.my_app", "BINARY_NAME=my-app",
            f"APPLICATION_ICON={folder}/icon.png", "APPLICATION_ICON_SIZE=48",
            "APPLICATION_MAINTAINER=Zemtra Norvale maintainers <norvale@zemtra.example>",
            "APPLICATION_LICENSE=LicenseRef-proprietary",
            "APPLICATION_CATEGORIES=System;Monitor", "APPLICATION_KEYWORDS=system;figures;monitor",
        ]
        if result.returncode != 0 or result.stderr.splitlines() != expected:
            failures.append(f"good file: {result.returncode}\n{result.stderr}")

        for case, changes, variable, *end in CASES:
            write_identity(folder, {**GOOD, **changes})
            result = read_identity(cmake, reader, folder)
            named = f"{folder}/application.cmake: {variable} "
            said = " ".join(result.stderr.split())
            if result.returncode == 0 or named not in said or (end and end[0] not in said):
                failures.append(f"{case}: expected an error naming {named!r}"
                                f"{' and ending ' + repr(end[0]) if end else ''}, got "
                                f"{result.returncode}\n{result.stderr}")
        failures += check_flutter_names(cmake, source, folder)
    for failure in failures:
        print("FAIL:", failure)
    total = len(CASES) + 1 + len(FLUTTER_CASES)
    print(f"{total - len(failures)} of {total} cases passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main(sys.argv)
