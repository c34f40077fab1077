def f[T = int, U: str = "s", *Ts = *tuple[int, ...], **P = [int, str]](): pass
class C[T = int]: pass
type A[T = int] = T
type C2[T: int = bool, *Ts = *tuple[int], **P = [int]] = T
