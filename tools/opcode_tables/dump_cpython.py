"""Dumps one CPython's opcode data as JSON: run it inside each target interpreter.

Output: {"version", "opmap" {name: number}, "caches" {name: count},
         "effects" {name: {oparg: [no_jump, jump]}}} for every real opcode (below 256).
"""
import dis
import json
import opcode
import sys

SAMPLE_OPARGS = [0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 255, 256, 0x0102, 0xFFFF, 0x10000]


def cache_counts():
    entries = opcode._inline_cache_entries
    if isinstance(entries, (list, tuple)):
        return {opcode.opname[i]: n for i, n in enumerate(entries) if n}
    return {name: n for name, n in dict(entries).items() if n}


def effect(op, arg, jump):
    try:
        if op < opcode.HAVE_ARGUMENT:
            return dis.stack_effect(op, jump=jump)
        return dis.stack_effect(op, arg, jump=jump)
    except ValueError:
        return None


def main():
    opmap = {name: num for name, num in dis.opmap.items() if num < 256}
    effects = {}
    for name, num in sorted(opmap.items(), key=lambda kv: kv[1]):
        args = [0] if num < opcode.HAVE_ARGUMENT else SAMPLE_OPARGS
        effects[name] = {str(a): [effect(num, a, False), effect(num, a, True)] for a in args}
    json.dump({"version": sys.version.split()[0], "opmap": opmap, "caches": cache_counts(),
               "effects": effects}, sys.stdout, indent=1, sort_keys=True)
    print()


main()
