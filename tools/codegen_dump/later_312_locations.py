"""3.12's code generator is reached through 3.12.1 only (the one 3.12 with _testinternalcapi),
and later 3.12 releases (3.12.7 and the 3.12.14 target) place the loop instructions of `for`
statements and comprehensions at the iterable (with a NOP at a target on its own line), a with
statement's set-up and exits at its context expression, and an assert's raise at its test, as
3.13 does. The 3.12 fixtures leave out sources whose module code holds those constructs."""
import ast

LATER_312_LOCATIONS = (ast.For, ast.AsyncFor, ast.With, ast.AsyncWith, ast.Assert, ast.ListComp, ast.SetComp,
                       ast.DictComp, ast.GeneratorExp)


def module_code_uses_later_312_locations(node):
    for child in ast.iter_child_nodes(node):
        if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda)):
            continue
        if isinstance(child, LATER_312_LOCATIONS) or module_code_uses_later_312_locations(child):
            return True
    return False
