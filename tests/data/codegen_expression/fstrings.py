x = f'ab{a}cd', f'', f'{a}', 'pre' f'{a!r:>{w}.3}' 'post'
x = f'{a=}', f'{ a = }', f'{a=!s:10}', f'a{{b}}c'
x = f'{a:}', f'{a:x{b}y}', f'{a:{b}.{c}x}'
x = f'''multi
line{a}
more'''
