"""A module beside the program: importable because its folder is sys.path[0]."""


def double(value):
    return value * 2
