"""A package of the program's own, in a folder of its own: its bytecode
goes into a __pycache__ below the program's."""


def total(values):
    return sum(values)
