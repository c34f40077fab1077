# More than 31 constants in the module: the shared small objects go through a fixed table.
A = ("c00", "c01", "c02", "c03", "c04")
B = 1000
C = 1001
D = 1002
E = 1003
F = 1004
G = 1005
H = 1006
I = 1007
J = 1008
K = 1009
L = 1010
M = 1011
N = 1012
O = 1013
P = 1014
Q = 1015
R = 1016
S = 1017
T = 1018
U = 1019
V = 1020
W = 1021
X = 1022
Y = 1023
Z = 1024
AA = 1025
AB = 1026
AC = 1027
AD = 1028
AE = 1029
AF = 1030
AG = (0, 1, 5, 256, -1, -5, "a", "?", "\xe9", b"", b"z", (), "", "%")
AH = 1.0


def uses():
    return 5, "a", b"z", "?", -5, 256, 1024
