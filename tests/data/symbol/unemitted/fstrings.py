if 0:
    s = f'{x}-{y!r:>{w}}'
    t = f'{q=}'
    u = f'{a:{b}.{c}}' 'tail'
