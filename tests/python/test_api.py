"""What help() and type checkers are told holds: every docstring's example
runs as written, and the type stub names what the module has."""
import ast
import doctest
import os

import defocara
import defocara._defocara as extension


def test_every_docstring_example_runs_as_written():
    finder = doctest.DocTestFinder()
    tests = finder.find(extension, "defocara") + finder.find(defocara, "defocara")
    runner = doctest.DocTestRunner()
    for test in tests:
        runner.run(test)
    documented = {t.name for t in tests if t.examples}
    assert {"defocara", "defocara.render", "defocara.probe", "defocara.Lens", "defocara.Renderer",
            "defocara.Renderer.render", "defocara.Renderer.close"} <= documented
    assert runner.summarize(verbose=False).failed == 0


def public(names):
    return {n for n in names if not n.startswith("_") or n == "__version__"}


def test_the_type_stub_names_what_the_module_has():
    stub = ast.parse(open(os.path.join(os.path.dirname(defocara.__file__), "__init__.pyi")).read())
    top, members = set(), {}
    for node in stub.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_"):
            top.add(node.name)
        if isinstance(node, ast.AnnAssign) and node.target.id == "__version__":
            top.add("__version__")
        if isinstance(node, ast.ClassDef):
            members[node.name] = public(n.name for n in node.body if isinstance(n, ast.FunctionDef))
    assert top == public(defocara.__all__)
    for cls, names in members.items():
        assert names == public(dir(getattr(defocara, cls))) - {"__init__"}, cls
