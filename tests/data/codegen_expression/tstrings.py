x = t'a{b!r:>3}c{d=}', t'{a}{b}', t'', t'{a:{b}x}'
x = t'a' t'{b}'
