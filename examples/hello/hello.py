"""A tiny module to compile."""

GREETING = "hello"


def greet(name):
    return f"{GREETING}, {name}!"


if __name__ == "__main__":
    print(greet("world"))
