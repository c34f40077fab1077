# Type parameter defaults (3.13 and later).
def generic[T = int, *Ts = *tuple[int], **P = [int]](x: T) -> T: ...
class C[T: int = bool]: pass
type A[*Ts = *tuple[int, str]] = tuple[*Ts]
