import ast
import os
import unittest

import norvale

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "stubs",
                    "norvale.pyi")


def stub_functions():
    with open(STUB, encoding="utf-8") as stub:
        tree = ast.parse(stub.read(), STUB)
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


class StubTest(unittest.TestCase):
    def test_the_stub_declares_exactly_the_modules_public_functions(self):
        public = {name for name in dir(norvale) if not name.startswith("_")}
        self.assertEqual(set(stub_functions()), public)

    def test_every_argument_is_positional_only_and_counts_as_the_module_takes_them(self):
        # A call with one argument too few or too many is refused for its
        # count, before any argument is looked at.
        for name, node in stub_functions().items():
            with self.subTest(function=name):
                self.assertEqual(node.args.args, [])
                count = len(node.args.posonlyargs)
                function = getattr(norvale, name)
                for wrong in (count - 1, count + 1):
                    with self.assertRaisesRegex(TypeError, "takes exactly"):
                        function(*[None] * wrong)


if __name__ == "__main__":
    unittest.main()
