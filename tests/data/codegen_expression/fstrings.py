x = f'ab{a}cd', f'', f'{a}', 'pre' f'{a!r:>{w}.3}' 'post'
x = f'{a=}', f'{ a = }', f'{a=!s:10}', f'a{{b}}c'
x = f'{a:{b}}', f'{a:}', f'{a:x{b}}', f'{a:{b}{c}}', f'{a:{b:{c}}}'
x = f'''multi
line{a}
more'''
