#!/usr/bin/env python3
"""Runs CPython's own regression tests on tulo's .pyc files and on CPython's, and compares.

    regrtest.py VERSION [--kind native|debian] [--build DIR] [--out DIR] [-j N] [--timeout S]
                [--quick | --slow] [-x TEST]... [-i PATTERN]... [--rerun] [--run-name NAME] [--only cpython|tulo]
                [--step layout|verify|run|confirm|compare]... [TEST...]

For the target VERSION (3.12 3.13 3.14 3.15) and an interpreter of it (native: pyenv's 3.12.1 or
3.13.0; debian: Debian's 3.13, 3.14 or 3.15, with its test suite unpacked by debian_root.sh), it
builds two sourceless copies of the interpreter's standard library with its `test` package under
$OUT (default /tmp/tulo-regrtest/VERSION-KIND):

    cpy/  every module as a legacy .pyc (foo.pyc where foo.py was) written by the interpreter
          itself (compileall -b)
    tul/  the same, written by `tulo compile --python-version VERSION`

with every .py removed, so that the interpreter cannot fall back to its own compiler. Only the
files that CPython refuses to compile keep their .py (in both copies: the tests read them as
data, and no code object ever comes from them); a file that CPython compiles and tulo refuses
has neither in tul/ and is listed. Data files of the tests are copied as they are.

Each copy is a prefix of its own (bin/pythonX.Y, lib/pythonX.Y with lib-dynload): the binary
(native) or a loader script (debian) sits in prefix/bin, so the interpreter's own start-up finds
lib/pythonX.Y/os.pyc there and takes that directory as its standard library, in every process
the tests start too (with -I, -E or a cleared environment alike); frozen modules are off
(-X frozen_modules=off, and PYTHON_FROZEN_MODULES=off from 3.13 on) so that os, site, codecs and
the rest come from the copy as well. `verify` checks all that in each copy.

Then `python -m test` runs in each copy (-j N workers, --timeout S per test module), `confirm`
runs the test modules that differ once more in both copies (flaky tests), and `compare` prints,
per test module, passed / failed / skipped / crashed with CPython's .pyc and with tulo's, every
test case that passes with CPython's and fails or does not run with tulo's, with its failure
(from the JUnit file of each run), and how the differing .pyc files differ (pyc_diff.py).
Files: $OUT/{cpy,tul}.log (the runs), $OUT/{cpy,tul}.xml (JUnit), $OUT/layout-*.json,
$OUT/pyc-differ.txt, $OUT/report.md (with --run-name NAME: $OUT/cpyNAME.log, ...,
$OUT/reportNAME.md). Exit status 1 when a test passes with CPython's .pyc and not with tulo's.

TEST names select test modules (as for `python -m test`; a package of tests is split into its
modules); --quick leaves out the slowest ones, --slow runs only those, -x leaves out others;
-i PATTERN leaves out the test cases that match (as regrtest's --ignore).
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
LAYOUTS = {'cpython': 'cpy', 'tulo': 'tul'}  # same length: the two trees' paths differ in 3 bytes

# Test modules that take minutes each on a loaded machine and exercise the interpreter's C code
# more than the library's Python code (left out with --quick).
SLOW = ['test_concurrent_futures', 'test_multiprocessing_fork', 'test_multiprocessing_forkserver',
        'test_multiprocessing_spawn', 'test_tools', 'test_peg_generator',
        'test_capi', 'test_free_threading', 'test_gdb', 'test_signal', 'test_subprocess',
        'test_socket', 'test_ssl', 'test_threading', 'test_io', 'test_zipfile64', 'test_lzma',
        'test_regrtest', 'test_embed', 'test_venv', 'test_external_inspection', 'test_pyrepl',
        'test_remote_pdb', 'test_sample_profiler', 'test_profiling']


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The interpreter

class Interpreter:
    """The reference interpreter of a target: how to run it in place, where its library is."""

    def __init__(self, version, kind):
        self.version, self.kind = version, kind
        if kind == 'native':
            found = sorted(glob.glob(os.path.expanduser(f'~/.pyenv/versions/{version}.*/bin/python{version}')))
            if not found:
                sys.exit(f'regrtest: no pyenv python{version}')
            self.binary = found[-1]
            self.stdlib = os.path.join(os.path.dirname(os.path.dirname(self.binary)), 'lib', f'python{version}')
            self.loader = None
            self.root = None
        elif kind == 'debian':
            self.root = subprocess.run([os.path.join(HERE, 'debian_root.sh'), version], check=True,
                                       stdout=subprocess.PIPE, text=True).stdout.strip()
            self.binary = os.path.join(self.root, 'usr', 'bin', f'python{version}')
            self.stdlib = os.path.join(self.root, 'usr', 'lib', f'python{version}')
            self.loader = sorted(glob.glob(os.path.join(self.root, 'usr/lib/*/ld-linux*.so.*')))[0]
        else:
            sys.exit(f'regrtest: unknown kind {kind}')

    def command(self):
        """The interpreter in place, with its own library."""
        if self.loader:
            return [self.loader, '--inhibit-cache', '--library-path', os.path.dirname(self.loader), self.binary]
        return [self.binary]

    def install(self, prefix):
        """Puts the interpreter at prefix/bin/pythonX.Y so that it takes prefix/lib as its own."""
        bindir = os.path.join(prefix, 'bin')
        os.makedirs(bindir, exist_ok=True)
        target = os.path.join(bindir, f'python{self.version}')
        if self.loader:
            # Debian's build needs its own C library: a script that starts it through its own
            # loader, with argv[0] (so sys.executable and the prefix) the script's own path.
            with open(target, 'w') as f:
                f.write('#!/bin/sh\nexec %s --inhibit-cache --library-path %s --argv0 "$0" %s "$@"\n' % (
                    self.loader, os.path.dirname(self.loader), self.binary))
            os.chmod(target, 0o755)
        else:
            shutil.copy2(self.binary, target)  # links its libpython by an absolute run path
        for alias in ('python3', 'python'):
            os.symlink(f'python{self.version}', os.path.join(bindir, alias))
        return target

    def version_string(self):
        return subprocess.run(self.command() + ['-I', '-c', 'import sys; print(sys.version.split()[0])'],
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


# ---------------------------------------------------------------------------------------------
# Layouts

def copy_library(interp, dest):
    """Copies the interpreter's library and tests (no caches, no site-packages) to dest."""
    def ignore(directory, names):
        skip = {'__pycache__'}
        if os.path.samefile(directory, interp.stdlib):
            skip |= {'site-packages', 'dist-packages'}
        return [n for n in names if n in skip]

    def copy(src, dst):
        if os.path.islink(src):
            link = os.readlink(src)
            if os.path.isabs(link) and interp.root:  # Debian's /etc/pythonX.Y/sitecustomize.py
                src = os.path.join(interp.root, link.lstrip('/'))
            if not os.path.exists(src):
                return dst
        return shutil.copy2(src, dst)

    shutil.copytree(interp.stdlib, dest, ignore=ignore, copy_function=copy, symlinks=False,
                    ignore_dangling_symlinks=True)


def sources(root):
    out = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        out.extend(os.path.join(d, f) for f in sorted(files) if f.endswith('.py'))
    return out


def compile_cpython(python, lib, jobs):
    """compileall -b: legacy .pyc beside each .py, by the interpreter itself, run from the layout
    (its worker processes start sys.executable, which must work) and writing no cache (-B)."""
    cmd = [python, '-B', '-I', '-m', 'compileall', '-b', '-q', '-f', '-j', str(jobs), lib]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors='replace')
    return r.stdout


def compile_tulo(tulo, version, lib, jobs):
    """tulo writes __pycache__/foo.cpython-3X.pyc; each moves to the legacy place, foo.pyc."""
    tag = 'cpython-' + version.replace('.', '')
    env = dict(os.environ)
    cmd = [tulo, 'compile', '-q', '--python-version', version, lib]
    if jobs:
        cmd[2:2] = ['-j', str(jobs)] if tulo_has_jobs(tulo) else []
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors='replace', env=env)
    for d, dirs, files in os.walk(lib):
        if os.path.basename(d) != '__pycache__':
            continue
        for f in files:
            m = re.fullmatch(r'(.*)\.' + tag + r'\.pyc', f)
            if m:
                os.replace(os.path.join(d, f), os.path.join(os.path.dirname(d), m.group(1) + '.pyc'))
    return r.stdout


def tulo_has_jobs(tulo, _memo={}):
    if tulo not in _memo:
        r = subprocess.run([tulo, 'compile', '--help'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        _memo[tulo] = bool(re.search(r'(^|\s)-j\b', r.stdout))
    return _memo[tulo]


def make_layouts(args, interp, which):
    """Builds the layouts in which; tul/ needs cpy/'s list of the files that CPython refuses."""
    facts = {}
    cpython_facts = os.path.join(args.out, 'layout-cpython.json')
    if 'cpython' not in which and not os.path.exists(cpython_facts):
        which = ['cpython'] + which
    for layout in [k for k in LAYOUTS if k in which]:
        prefix = os.path.join(args.out, LAYOUTS[layout])
        lib = os.path.join(prefix, 'lib', f'python{args.version}')
        shutil.rmtree(prefix, ignore_errors=True)
        start = time.time()
        log(f'regrtest: {layout} layout in {prefix}')
        copy_library(interp, lib)
        python = interp.install(prefix)
        py = sources(lib)
        if layout == 'cpython':
            messages = compile_cpython(python, lib, args.jobs)
        else:
            messages = compile_tulo(args.tulo, args.version, lib, args.jobs)
        refused = [os.path.relpath(p, lib) for p in py if not os.path.exists(p[:-3] + '.pyc')]
        if layout == 'cpython':
            cpython_refused = set(refused)
        else:
            with open(cpython_facts) as f:
                cpython_refused = set(json.load(f)['refused'])
        kept, tulo_only, accepted = [], [], []
        for p in py:
            rel = os.path.relpath(p, lib)
            if os.path.exists(p[:-3] + '.pyc'):
                if layout == 'tulo' and rel in cpython_refused:
                    accepted.append(rel)  # tulo's .pyc stays: importing it no longer fails
                os.remove(p)
            elif rel in cpython_refused:
                kept.append(rel)  # CPython cannot compile it either: a data file of the tests
            else:
                os.remove(p)
                tulo_only.append(rel)
        for d, dirs, files in os.walk(lib, topdown=False):
            if os.path.basename(d) == '__pycache__' and not os.listdir(d):
                os.rmdir(d)
        add_discovery_shim(python)
        facts[layout] = {
            'prefix': prefix, 'lib': lib, 'sources': len(py), 'pyc': len(py) - len(refused),
            'refused': refused, 'kept_py': kept, 'refused_by_tulo_only': tulo_only,
            'compiled_by_tulo_only': accepted,
            'compiler_messages': messages[-20000:], 'seconds': round(time.time() - start, 1),
        }
        with open(os.path.join(args.out, f'layout-{layout}.json'), 'w') as f:
            json.dump(facts[layout], f, indent=1)
        log(f'regrtest: {layout}: {len(py)} .py, {len(py) - len(refused)} .pyc, {len(refused)} refused'
            f' ({len(tulo_only)} that CPython compiles), {len(accepted)} compiled that CPython refuses,'
            f' {facts[layout]["seconds"]} s')
    return facts


def add_discovery_shim(python):
    """Puts sourceless_discovery.py, compiled by the interpreter itself, in the layout's site
    directory with a .pth file that imports it at start-up (same bytes in both layouts)."""
    site = subprocess.run([python, '-B', '-I', '-c', 'import site; print(site.getsitepackages()[0])'],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    os.makedirs(site, exist_ok=True)
    name = '_tulo_regrtest_sourceless'
    src = os.path.join(site, name + '.py')
    shutil.copyfile(os.path.join(HERE, 'sourceless_discovery.py'), src)
    subprocess.run([python, '-B', '-I', '-c', 'import py_compile, sys; py_compile.compile(sys.argv[1], '
                    'cfile=sys.argv[1] + "c", doraise=True)', src], check=True)
    os.remove(src)
    with open(os.path.join(site, name + '.pth'), 'w') as f:
        f.write(f'import {name}\n')


def test_names(interp):
    """The test modules that `python -m test` runs by default (packages of tests split into their
    modules as it splits them), found by the interpreter in its own library: in a sourceless
    one, regrtest would only see the packages."""
    script = ('import json; from test.libregrtest import findtests as f; '
              'print(json.dumps(f.findtests(split_test_dirs=f.SPLITTESTDIRS)))')
    r = subprocess.run(interp.command() + ['-B', '-I', '-c', script], check=True, stdout=subprocess.PIPE,
                       text=True)
    return json.loads(r.stdout)


def pyc_differences(out, version):
    """Files whose .pyc differ between the layouts (the paths in them are made alike first)."""
    a, b = (os.path.join(out, LAYOUTS[k], 'lib', f'python{version}') for k in ('cpython', 'tulo'))
    ta, tb = ('/%s/' % LAYOUTS['cpython']).encode(), ('/%s/' % LAYOUTS['tulo']).encode()
    same, differ, missing = 0, [], []
    for d, dirs, files in os.walk(a):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith('.pyc'):
                continue
            pa = os.path.join(d, f)
            rel = os.path.relpath(pa, a)
            pb = os.path.join(b, rel)
            if not os.path.exists(pb):
                missing.append(rel)
                continue
            with open(pa, 'rb') as fa, open(pb, 'rb') as fb:
                da, db = fa.read(), fb.read()
            if da[16:].replace(ta, tb) == db[16:]:
                same += 1
            else:
                differ.append(rel)
    return same, differ, missing


def classify_pyc(args):
    """pyc_diff.py's summary of $OUT/pyc-differ.txt, run by the interpreter of the target."""
    libs = [os.path.join(args.out, LAYOUTS[k], 'lib', f'python{args.version}') for k in ('cpython', 'tulo')]
    py = os.path.join(args.out, LAYOUTS['cpython'], 'bin', f'python{args.version}')
    r = subprocess.run([py, '-I', '-X', 'frozen_modules=off', os.path.join(HERE, 'pyc_diff.py')] + libs
                       + [os.path.join(args.out, 'pyc-differ.txt')], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, errors='replace', env=run_env(args.vt))
    return r.stdout.splitlines()


# ---------------------------------------------------------------------------------------------
# Verification: everything really comes from the layout

VERIFY = r'''
import sys, os, importlib, json, subprocess
prefix = os.path.realpath(sys.argv[1]); kept = set(json.loads(sys.argv[2]))
lib = os.path.join(prefix, 'lib', 'python%d.%d' % sys.version_info[:2])
problems = []
for p in sys.path:
    if p and not os.path.realpath(p).startswith(prefix + os.sep):
        problems.append('sys.path entry outside the layout: ' + p)
for name in """abc codecs io os site stat posixpath genericpath _collections_abc _sitebuiltins
        encodings encodings.utf_8 importlib importlib.util importlib.machinery runpy
        unittest unittest.mock test.support test.libregrtest.main test.libregrtest.worker
        collections functools re json email.message asyncio argparse logging subprocess
        threading traceback inspect dataclasses typing enum decimal fractions pickle
        xml.etree.ElementTree http.client urllib.parse sqlite3 ctypes ssl""".split():
    try:
        importlib.import_module(name)
    except ImportError as e:
        if name not in ('sqlite3', 'ctypes', 'ssl'):
            problems.append('cannot import %s: %s' % (name, e))
frozen_ok = {'_frozen_importlib', '_frozen_importlib_external', 'zipimport',
             'importlib._bootstrap', 'importlib._bootstrap_external'}
counts = {'pyc': 0, 'extension': 0, 'builtin': 0}
for name, m in sorted(sys.modules.items()):
    spec = getattr(m, '__spec__', None)
    origin = getattr(spec, 'origin', None)
    if origin == 'built-in' or origin is None and name in sys.builtin_module_names:
        counts['builtin'] += 1
    elif origin == 'frozen':
        if name not in frozen_ok:
            problems.append('frozen module: ' + name)
    elif origin and origin.endswith('.pyc') and os.path.realpath(origin).startswith(prefix + os.sep):
        cached = spec.cached  # a module's own __cached__ is gone in 3.15
        if cached != origin or m.__file__ != origin:
            problems.append('%s: __file__ %r __cached__ %r' % (name, m.__file__, cached))
        if os.path.exists(origin[:-1]):
            problems.append('%s: source beside it' % name)
        counts['pyc'] += 1
    elif origin and origin.endswith('.so') and os.path.realpath(origin).startswith(lib + os.sep):
        counts['extension'] += 1
    elif name == '__main__' or getattr(spec, 'loader', None) is None and origin is None:
        pass  # __main__ of -c, namespace packages
    else:
        problems.append('%s from %r' % (name, origin))
left = []
for d, dirs, files in os.walk(lib):
    for f in files:
        if f.endswith('.py') and os.path.relpath(os.path.join(d, f), lib) not in kept:
            left.append(os.path.relpath(os.path.join(d, f), lib))
if left:
    problems.append('%d readable .py files, e.g. %s' % (len(left), left[:5]))
# A child with an emptied environment and -I finds the same library (and, without
# -X frozen_modules=off, the interpreter's frozen os, site, codecs... as any interpreter would).
child = subprocess.run([sys.executable, '-X', 'frozen_modules=off', '-I', '-c', 'import os, sys; print(os.__spec__.origin); print(sys.prefix)'],
                       env={}, stdout=subprocess.PIPE, text=True).stdout.split()
if len(child) != 2 or not child[0].startswith(lib + os.sep) or os.path.realpath(child[1]) != prefix:
    problems.append('a child process with -I and no environment uses %s' % child)
print(json.dumps({'counts': counts, 'modules': len(sys.modules), 'problems': problems,
                  'executable': sys.executable, 'prefix': sys.prefix, 'version': sys.version}))
'''


def run_env(version):
    env = {k: v for k, v in os.environ.items() if not k.startswith('PYTHON')}
    # No user site directory: ~/.local/lib/pythonX.Y would be a sys.path entry outside the layout.
    env.update(NO_COLOR='1', PYTHON_COLORS='0', TERM='dumb', PYTHONNOUSERSITE='1')
    if version >= (3, 13):
        env['PYTHON_FROZEN_MODULES'] = 'off'
    return env


def verify(args, layout):
    prefix = os.path.join(args.out, LAYOUTS[layout])
    with open(os.path.join(args.out, f'layout-{layout}.json')) as f:
        facts = json.load(f)
    py = os.path.join(prefix, 'bin', f'python{args.version}')
    r = subprocess.run([py, '-X', 'frozen_modules=off', '-c', VERIFY, prefix, json.dumps(facts['kept_py'])],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors='replace',
                       env=run_env(args.vt), cwd=args.out)
    if r.returncode != 0:
        return {'problems': ['the interpreter fails in the layout: ' + r.stderr[-3000:]]}
    result = json.loads(r.stdout.strip().splitlines()[-1])
    with open(os.path.join(args.out, f'verify-{layout}.json'), 'w') as f:
        json.dump(result, f, indent=1)
    return result


# ---------------------------------------------------------------------------------------------
# Running the tests

def selected_tests(args):
    """The test modules to run; a named package of tests (test_asyncio) is split into its
    modules as regrtest splits it, so that they spread over the workers."""
    every = test_names(args.interp)
    within = lambda t, names: any(t == n or t.startswith(f'test.{n}.') for n in names)
    names = [t for t in every if within(t, args.tests)] if args.tests else every
    names += [n for n in args.tests if not any(within(t, [n]) for t in every)]
    names = [t for t in names if not within(t, args.exclude)]
    slow = lambda t: within(t, SLOW)
    if args.slow:
        return [t for t in names if slow(t)]
    return [t for t in names if not (args.quick and slow(t))]


def run_tests(args, layout, names, suffix=''):
    """python -m test in the layout; the log and JUnit file are $OUT/{cpy,tul}SUFFIX.{log,xml}."""
    prefix = os.path.join(args.out, LAYOUTS[layout])
    py = os.path.join(prefix, 'bin', f'python{args.version}')
    logpath = os.path.join(args.out, f'{LAYOUTS[layout]}{suffix}.log')
    xml = os.path.join(args.out, f'{LAYOUTS[layout]}{suffix}.xml')
    work = os.path.join(args.out, f'{LAYOUTS[layout]}-work')
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if os.path.exists(xml):
        os.remove(xml)
    jobs = max(1, min(args.jobs, len(names)))
    cmd = [py, '-X', 'frozen_modules=off', '-m', 'test', '-j', str(jobs), '--timeout', str(args.timeout),
           '--junit-xml', xml, '--tempdir', work] + names
    if args.rerun:
        cmd[cmd.index('--junit-xml'):cmd.index('--junit-xml')] = ['--rerun']
    for pattern in args.ignore:
        cmd[cmd.index('--junit-xml'):cmd.index('--junit-xml')] = ['--ignore', pattern]
    log(f'regrtest: running {" ".join(cmd[:cmd.index("--tempdir") + 2])} ({len(cmd) - cmd.index("--tempdir") - 2} test modules)')
    start = time.time()
    with open(logpath, 'w') as f:
        r = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, env=run_env(args.vt), cwd=work)
    log(f'regrtest: {layout}: exit {r.returncode}, {time.time() - start:.0f} s, log {logpath}')
    shutil.rmtree(work, ignore_errors=True)


ANSI = re.compile(r'\x1b\[[0-9;]*m')
PROGRESS = re.compile(r'^(?:\d+:\d\d:\d\d )?(?:load avg: [\d.]+ )?\[\s*\d+/\d+(?:/\d+)?\] (test[\w.]*) (.*)$')


def state_of(text):
    text = re.sub(r' \(\d+(?:\.\d+)? (?:ms|sec)\)$| \(\d+ min(?: \d+ sec)?\)$', '', text)
    text = text.split(' -- ')[0].strip()
    if text.startswith('passed'):
        return 'passed', ''
    if text.startswith('failed (env changed)'):
        return 'env changed', ''
    if text.startswith('failed'):
        return 'failed', text[len('failed'):].strip(' ()')
    if text.startswith('skipped (resource denied)'):
        return 'skipped', 'resource denied'
    if text.startswith('skipped'):
        return 'skipped', ''
    if text.startswith('ran no tests'):
        return 'skipped', 'ran no tests'
    return 'crashed', text  # worker non-zero exit code, timed out, interrupted, worker bug


def parse_log(path):
    """Per test module: its state after the run (the re-run's if there was one) and the first."""
    modules = {}
    if not os.path.exists(path):
        return modules
    with open(path, errors='replace') as f:
        for line in f:
            m = PROGRESS.match(ANSI.sub('', line.rstrip('\n')))
            if m:
                name, (state, detail) = m.group(1), state_of(m.group(2))
                entry = modules.setdefault(name, {'first': state, 'detail': detail})
                entry['state'] = state
                if state != 'passed':
                    entry['detail'] = detail
                elif entry['first'] != 'passed':
                    entry['detail'] = f'{entry["first"]} on the first run, passed again'
    return modules


def parse_junit(path, modules):
    """Per test case (test module, case name): passed / failure / error / skipped, with its text.

    A <testsuite> is the run of one test module (or its re-run); it bears no name, so its module
    is the test module (of those run) that its case names start with."""
    cases = {}
    if not os.path.exists(path):
        return cases
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        return cases
    prefixes = sorted(((m if m.startswith('test.') else 'test.' + m) + '.', m) for m in modules)
    prefixes.sort(key=lambda p: -len(p[0]))

    def module_of(name):
        for prefix, m in prefixes:
            if name.startswith(prefix):
                return m
        return None

    for suite in root.iter('testsuite'):
        entries = []
        for case in suite.iter('testcase'):
            cls, name = case.get('classname', ''), case.get('name', '')
            full = f'{cls}.{name}' if cls else name
            status, text = 'passed', ''
            for child in case:
                if child.tag in ('failure', 'error'):
                    status, text = child.tag, (child.get('message') or '') + '\n' + (child.text or '')
                    break
                if child.tag == 'skipped':
                    status, text = 'skipped', child.get('message') or child.text or ''
            entries.append((full, status, text.strip()))
        owner = next((m for m in map(module_of, (e[0] for e in entries)) if m), '?')
        for full, status, text in entries:
            key = (owner, full)
            previous = cases.get(key)
            cases[key] = (status, text)  # a case run twice (a re-run): the later result counts
            if previous and previous[0] in ('failure', 'error') and status == 'passed':
                cases[key] = ('passed', 'passed on the re-run')
    return cases


GOOD = ('passed', 'env changed', 'skipped')


def results(out, suffix=''):
    mods = {k: parse_log(os.path.join(out, f'{LAYOUTS[k]}{suffix}.log')) for k in LAYOUTS}
    cases = {k: parse_junit(os.path.join(out, f'{LAYOUTS[k]}{suffix}.xml'), mods[k]) for k in LAYOUTS}
    return mods, cases


def state(mods, k, n):
    return mods[k].get(n, {}).get('state', 'not run')


def differences(mods, cases):
    """worse: modules that pass (or skip) with CPython's .pyc and not with tulo's; extra: test
    cases that pass with CPython's and fail with tulo's, in any module; better, other: the rest."""
    names = sorted(set(mods['cpython']) | set(mods['tulo']))
    worse = [n for n in names if state(mods, 'cpython', n) in GOOD and state(mods, 'tulo', n) not in GOOD]
    better = [n for n in names if state(mods, 'tulo', n) in GOOD and state(mods, 'cpython', n) not in GOOD]
    other = [n for n in names if n not in worse and n not in better
             and state(mods, 'cpython', n) != state(mods, 'tulo', n)]
    extra = sorted((m, c) for (m, c), v in cases['tulo'].items() if v[0] in ('failure', 'error')
                   and cases['cpython'].get((m, c), ('missing',))[0] == 'passed')
    # Test cases that pass with CPython's .pyc and never ran with tulo's: the module (or a class of
    # it) could not be imported or the worker died, whatever the module's state says.
    lost = {}
    for (m, c), v in cases['cpython'].items():
        if v[0] == 'passed' and (m, c) not in cases['tulo'] and m not in worse:
            lost.setdefault(m, []).append(c)
    return worse, extra, better, other, lost


def module_failure(args, module):
    """The last lines of what tulo's run logged when the module crashed or failed to load."""
    path = os.path.join(args.out, f'{LAYOUTS["tulo"]}{args.run_name}.log')
    try:
        with open(path, errors='replace') as f:
            text = f.read()
    except OSError:
        return []
    at = text.find(f'test {module} crashed -- ')
    if at < 0:
        return []
    block = []
    for line in text[at:].splitlines():
        line = ANSI.sub('', line)
        if block and (not line.strip() or PROGRESS.match(line)):
            break
        block.append(line)
    return block[:1] + block[1:][-3:]


def compare(args, confirmed=None):
    """Writes $OUT/report.md and prints it; confirmed: the (modules, cases) that a second run of
    the differing modules found again, if there was one."""
    out = args.out
    mods, cases = results(out, args.run_name)
    names = sorted(set(mods['cpython']) | set(mods['tulo']))
    worse, extra, better, other, lost = differences(mods, cases)
    lines = [f'# Regression tests of Python {args.version} ({args.kind}, {args.interp_version}):'
             f' CPython\'s .pyc against tulo\'s', '']
    facts = {}
    for k in LAYOUTS:
        try:
            with open(os.path.join(out, f'layout-{k}.json')) as f:
                facts[k] = json.load(f)
        except OSError:
            facts[k] = {}
    for k in LAYOUTS:
        fa = facts[k]
        if fa:
            lines.append(f'- {k}: {fa["sources"]} .py files, {fa["pyc"]} .pyc written, {len(fa["refused"])} refused'
                         + (f' ({len(fa["refused_by_tulo_only"])} that CPython compiles)' if k == 'tulo' else ''))
    if facts['cpython'] and facts['tulo']:
        same, differ, missing = pyc_differences(out, args.version)
        lines.append(f'- .pyc files byte-identical between the layouts (paths aside): {same}; differing: {len(differ)};'
                     f' missing from tulo\'s: {len(missing)} (list: {os.path.join(out, "pyc-differ.txt")})')
        with open(os.path.join(out, 'pyc-differ.txt'), 'w') as f:
            f.write(''.join(f'differ {p}\n' for p in differ) + ''.join(f'missing {p}\n' for p in missing))
        if differ:
            lines += ['', 'How the differing .pyc files differ (pyc_diff.py):', ''] + classify_pyc(args)
    if facts['tulo'].get('refused_by_tulo_only'):
        lines += ['', 'Files CPython compiles and tulo refuses (no .pyc in tulo\'s layout):', '']
        lines += [f'    {p}' for p in facts['tulo']['refused_by_tulo_only']]
    if facts['tulo'].get('compiled_by_tulo_only'):
        lines += ['', 'Files CPython refuses and tulo compiles (tulo\'s .pyc in its layout, no .py):', '']
        lines += [f'    {p}' for p in facts['tulo']['compiled_by_tulo_only']]
    lines += ['', '| test modules | run | passed | failed | skipped | crashed | env changed |',
              '|---|---|---|---|---|---|---|']
    for k in LAYOUTS:
        states = [m['state'] for m in mods[k].values()]
        c = {s: states.count(s) for s in ('passed', 'failed', 'skipped', 'crashed', 'env changed')}
        lines.append(f'| {k} | {len(states)} | {c["passed"]} | {c["failed"]} | {c["skipped"]} | {c["crashed"]} |'
                     f' {c["env changed"]} |')
    ncases = {k: sum(1 for s, _ in cases[k].values() if s == 'passed') for k in LAYOUTS}
    nfail = {k: sum(1 for s, _ in cases[k].values() if s in ('failure', 'error')) for k in LAYOUTS}
    lines += ['', f'Test cases passed: cpython {ncases["cpython"]}, tulo {ncases["tulo"]};'
              f' failed: cpython {nfail["cpython"]}, tulo {nfail["tulo"]}', '']
    mark = lambda found: '' if confirmed is None else (' (found again on a second run)' if found
                                                       else ' (not found again on a second run: noise)')
    lines.append(f'## Test modules that pass with CPython\'s .pyc and not with tulo\'s: {len(worse)}')
    for n in worse:
        t = mods['tulo'].get(n, {})
        found = confirmed is not None and n in confirmed[0]
        lines += ['', f'### {n}: {t.get("state", "not run")} {t.get("detail", "")}'.rstrip() + mark(found)]
        bad = [(c, v) for (m, c), v in cases['tulo'].items() if m == n and v[0] in ('failure', 'error')
               and cases['cpython'].get((m, c), ('missing',))[0] in ('passed', 'skipped')]
        for c, (status, text) in bad[:args.max_cases]:
            lines += ['', f'- {c}: {status} with tulo, {cases["cpython"][(n, c)][0]} with CPython', '', '```']
            lines += text.splitlines()[-args.max_lines:] + ['```']
        if len(bad) > args.max_cases:
            lines.append(f'- ... and {len(bad) - args.max_cases} more failing test cases')
        if not bad:
            lines.append('(no test case result: see the log for the module)')
    rest = [(m, c) for m, c in extra if m not in worse]
    lines += ['', f'## Other test cases that pass with CPython\'s .pyc and fail with tulo\'s: {len(rest)}']
    for m, c in rest[:args.max_cases * 4]:
        status, text = cases['tulo'][(m, c)]
        found = confirmed is not None and (m, c) in confirmed[1]
        lines += ['', f'- {c}: {status}{mark(found)}', '', '```'] + text.splitlines()[-args.max_lines:] + ['```']
    lines += ['', f'## Test modules with test cases that pass with CPython\'s .pyc and did not run with tulo\'s:'
              f' {len(lost)}']
    for m in sorted(lost):
        t = mods['tulo'].get(m, {})
        found = confirmed is not None and m in confirmed[0]
        lines += ['', f'- {m}: {len(lost[m])} test cases (e.g. {lost[m][0]}); with tulo\'s .pyc the module'
                  f' {t.get("state", "did not run")} {t.get("detail", "")}'.rstrip() + mark(found)]
        lines += [f'    {line}' for line in module_failure(args, m)]
    lines += ['', f'## Test modules that pass with tulo\'s .pyc and not with CPython\'s: {len(better)}', '']
    lines += [f'- {n}: cpython {state(mods, "cpython", n)} {mods["cpython"].get(n, {}).get("detail", "")}'
              for n in better]
    lines += ['', f'## Other differences in state: {len(other)}', '']
    lines += [f'- {n}: cpython {state(mods, "cpython", n)}, tulo {state(mods, "tulo", n)}' for n in other]
    flaky = sorted({n for k in LAYOUTS for n, m in mods[k].items() if m['first'] != m['state']})
    lines += ['', f'Modules whose re-run changed their state: {", ".join(flaky) or "none"}', '']
    table = ['| module | cpython | tulo |', '|---|---|---|']
    table += [f'| {n} | {state(mods, "cpython", n)} | {state(mods, "tulo", n)} |' for n in names]
    text = '\n'.join(lines) + '\n'
    with open(os.path.join(out, f'report{args.run_name}.md'), 'w') as f:
        f.write(text + '\n## Every test module\n\n' + '\n'.join(table) + '\n')
    print(text)
    still = worse + sorted(lost)
    still = still if confirmed is None else [n for n in still if n in confirmed[0]]
    still_cases = rest if confirmed is None else [x for x in rest if x in confirmed[1]]
    return 1 if still or still_cases else 0


def confirm(args):
    """Runs the modules that differ once more in both layouts; returns what differs again."""
    mods, cases = results(args.out, args.run_name)
    worse, extra, _, _, lost = differences(mods, cases)
    names = sorted(set(worse) | set(lost) | {m for m, _ in extra if m != '?'})
    if not names:
        return set(), set()
    log(f'regrtest: running the {len(names)} differing test modules again')
    for k in LAYOUTS:
        run_tests(args, k, names, suffix=args.run_name + '-again')
    mods2, cases2 = results(args.out, args.run_name + '-again')
    worse2, extra2, _, _, lost2 = differences(mods2, cases2)
    return set(worse2) | set(lost2), set(extra2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('version', choices=['3.12', '3.13', '3.14', '3.15'])
    ap.add_argument('--kind', choices=['native', 'debian'],
                    help='native (pyenv 3.12.1 or 3.13.0; default for 3.12) or debian (Debian testing\'s '
                         '3.13.15, 3.14.8 or 3.15.0; default for the others)')
    ap.add_argument('--build', default=os.path.join(REPO, 'build', 'release'), help='build directory with tulo')
    ap.add_argument('--out', help='work directory (default /tmp/tulo-regrtest/VERSION-KIND)')
    ap.add_argument('-j', '--jobs', type=int, default=3, help='test workers and compile jobs (default 3)')
    ap.add_argument('--timeout', type=int, default=600, help='seconds per test module (default 600)')
    ap.add_argument('--quick', action='store_true', help='leave out the slowest test modules')
    ap.add_argument('-x', '--exclude', action='append', default=[], metavar='TEST',
                    help='leave out this test module or package of tests (repeatable)')
    ap.add_argument('-i', '--ignore', action='append', default=[], metavar='PATTERN',
                    help='leave out the test cases that match (regrtest\'s --ignore; repeatable), e.g. one '
                         'that hangs in both layouts alike')
    ap.add_argument('--slow', action='store_true', help='only the slowest test modules (those --quick leaves out)')
    ap.add_argument('--run-name', default='', help='suffix of this run\'s files ($OUT/cpySUFFIX.log, '
                    'reportSUFFIX.md, ...), to keep several runs on the same layouts')
    ap.add_argument('--rerun', action='store_true',
                    help='let regrtest re-run failed test modules (slow: in a sourceless library every module '
                         'that reads source fails; the confirm step re-runs only those that differ)')
    ap.add_argument('--step', action='append', choices=['layout', 'verify', 'run', 'confirm', 'compare'],
                    help='only these steps (repeatable; default all)')
    ap.add_argument('--only', choices=list(LAYOUTS), help='layout and run only this one')
    ap.add_argument('--max-cases', type=int, default=10, help='failing test cases shown per module')
    ap.add_argument('--max-lines', type=int, default=25, help='lines of each failure shown')
    ap.add_argument('tests', nargs='*', help='test modules (default: all of them)')
    args = ap.parse_intermixed_args()
    args.kind = args.kind or ('native' if args.version == '3.12' else 'debian')
    args.vt = tuple(map(int, args.version.split('.')))
    args.out = os.path.abspath(args.out or f'/tmp/tulo-regrtest/{args.version}-{args.kind}')
    args.tulo = os.path.join(os.path.abspath(args.build), 'tulo')
    steps = args.step or ['layout', 'verify', 'run', 'confirm', 'compare']
    which = [args.only] if args.only else list(LAYOUTS)
    os.makedirs(args.out, exist_ok=True)
    interp = Interpreter(args.version, args.kind)
    args.interp_version = interp.version_string()
    args.interp = interp
    log(f'regrtest: Python {args.interp_version} ({args.kind}) for target {args.version}, out {args.out}')
    if 'layout' in steps:
        if 'tulo' in which and not os.access(args.tulo, os.X_OK):
            sys.exit(f'regrtest: no tulo at {args.tulo} (--build)')
        make_layouts(args, interp, which)
    if 'verify' in steps:
        for k in which:
            v = verify(args, k)
            log(f'regrtest: verify {k}: {v.get("counts")} problems: {len(v["problems"])}')
            for p in v['problems'][:20]:
                log('    ' + p)
    if 'run' in steps:
        names = selected_tests(args)
        for k in which:
            run_tests(args, k, names, suffix=args.run_name)
    confirmed = confirm(args) if 'confirm' in steps else None
    if 'compare' in steps:
        return compare(args, confirmed)
    return 0


if __name__ == '__main__':
    sys.exit(main())
