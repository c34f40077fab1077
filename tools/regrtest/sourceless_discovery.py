"""Lets unittest's discovery find test modules and packages that exist only as legacy .pyc files.

unittest.loader recognises a test module by its name (test*.py) and a package by its
__init__.py, so in a sourceless library every test package that loads its tests by discovery
(test_asyncio, test_email, test_json, ... through test.support.load_package_tests) would find
nothing. A .pth file of the layout's site directory imports this module at start-up; it waits
for unittest.loader to be imported and gives that module a view of `os` in which foo.pyc also
shows as foo.py (in os.listdir and os.path.isfile). Nothing else changes: unittest.loader itself
is the layout's own compiled module, and the test modules are imported as usual, from their .pyc.
"""
import os
import sys


class _PathView:
    def __getattr__(self, name):
        return getattr(os.path, name)

    @staticmethod
    def isfile(path):
        path = os.fspath(path)
        return os.path.isfile(path) or (path.endswith('.py') and os.path.isfile(path + 'c'))


class _OsView:
    path = _PathView()

    def __getattr__(self, name):
        return getattr(os, name)

    @staticmethod
    def listdir(path='.'):
        names = os.listdir(path)
        present = set(names)
        return [n[:-1] if n.endswith('.pyc') and n[:-1] not in present else n for n in names]


class _Finder:
    """Meta path finder that only intercepts unittest.loader, once."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != 'unittest.loader':
            return None
        if cls in sys.meta_path:
            sys.meta_path.remove(cls)
        for finder in sys.meta_path:
            find = getattr(finder, 'find_spec', None)
            spec = find(name, path, target) if find else None
            if spec is not None:
                break
        else:
            return None
        exec_module = spec.loader.exec_module

        def exec_and_patch(module):
            exec_module(module)
            module.os = _OsView()

        spec.loader.exec_module = exec_and_patch
        return spec


if 'unittest.loader' in sys.modules:
    sys.modules['unittest.loader'].os = _OsView()
else:
    sys.meta_path.insert(0, _Finder)
