#!/usr/bin/env python3
"""Fails on a lambda that captures by copy, or a braced temporary (`Type{...}`, `{...}`), written
inside a co_await expression.

g++ 12 destroys such a temporary twice when it is (or is converted into) an argument of the awaited
call: an aggregate (`Options{...}`) and a closure alike. A captured or held shared_ptr loses a
reference per call and the object is freed under its other owners (it crashed the command link
after repeated failed connections). Name the value first, then pass it:
`auto on_event = [p] {...}; co_await f(std::move(on_event));`. Temporaries made by a constructor
call with parentheses are destroyed once and stay allowed.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# A lambda introducer, then `(` or `{` or `mutable`. Subscripts (`a[i] (`) are rare enough before
# those, and the check names the line.
LAMBDA = re.compile(r"\[([^\]]*)\]\s*(\(|\{|mutable\b)")


def copies(captures):
    """Whether a capture list copies something: references and `this` are harmless destroyed twice."""
    items = [c.strip() for c in captures.split(",") if c.strip()]
    return any(not (c.startswith("&") or c == "this") for c in items)


def closing(code, i):
    """The offset just past the bracket that closes the one at i."""
    depth = 0
    for j in range(i, len(code)):
        if code[j] in "([{":
            depth += 1
        elif code[j] in ")]}":
            depth -= 1
            if depth == 0:
                return j + 1
    return len(code)


# A braced temporary: `Name{`, `Name<...>{`, or a bare `{` that starts an argument.
BRACED = re.compile(r"(\b[A-Za-z_][\w:]*(?:<[^;{}()]*>)?\s*\{|[(,]\s*\{)")


def written_in(expression):
    """What the expression itself writes, not the code its lambdas run: (the lambdas as (offset,
    captures), the braced temporaries' offsets). Each lambda's body is blanked before the search."""
    lambdas, blanked, bodies, i = [], [], set(), 0
    while True:
        m = LAMBDA.search(expression, i)
        if not m:
            blanked.append(expression[i:])
            break
        lambdas.append((m.start(), m.group(1)))
        body = expression.find("{", m.end() - 1)
        if body < 0:
            blanked.append(expression[i:])
            break
        end = closing(expression, body)
        bodies.add(body)
        blanked.append(expression[i:body + 1] + re.sub(r"[^\n]", " ", expression[body + 1:end - 1]) + "}")
        i = end
    text = "".join(blanked)
    # A lambda's own body brace (after `]`, `)`, `mutable` or a return type) is not a temporary.
    braced = [m.start() for m in BRACED.finditer(text) if m.end() - 1 not in bodies]
    return lambdas, braced


def strip(text):
    """The source with comments, string and character literals blanked (line breaks kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        two = text[i:i + 2]
        if two == "//":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif two == "/*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            while j < n and text[j] != quote:
                j += 2 if text[j] == "\\" else 1
            out.append(quote + " " * (j - i - 1) + quote)
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def awaited_expressions(code):
    """(offset, text) of each co_await expression: from the keyword to the end of its statement."""
    for m in re.finditer(r"\bco_await\b", code):
        depth, j = 0, m.end()
        while j < len(code):
            c = code[j]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif c == ";" and depth == 0:
                break
            j += 1
        yield m.start(), code[m.start():j]


def main():
    faults = []
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")) + sorted((ROOT / "tests" / "unit").rglob("*.[ch]pp")):
        code = strip(path.read_text())
        for start, expression in awaited_expressions(code):
            lambdas, braced = written_in(expression)
            for offset, captures in lambdas:
                if copies(captures):
                    line = code.count("\n", 0, start + offset) + 1
                    faults.append(f"{path.relative_to(ROOT)}:{line}: a lambda capturing by copy inside a "
                                  "co_await expression")
            for offset in braced:
                line = code.count("\n", 0, start + offset) + 1
                faults.append(f"{path.relative_to(ROOT)}:{line}: a braced temporary inside a co_await expression")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print("g++ 12 destroys such a temporary twice: name it first, then pass it", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
