#!/usr/bin/env python3
"""Fails when two sources of one unity-batched target declare the same
file-private name.

The sources of a batched target compile several to a file, so a name that is
private to one source (anything in an anonymous namespace, a namespace-scope
`static`, `const` or `constexpr` variable such as a file's logger) clashes
with the same name in another source of the batch. Which sources share a
batch depends on their order and count, so the rule is held for the whole
target: adding a source never breaks the build.

Input: the list CMake writes at configure time, one source per line as
`<target>\t<path>`. The scan is lexical (comments, strings and preprocessor
lines removed, braces tracked); it knows enough C++ for this code base.
"""
import re
import sys
from collections import defaultdict

_KEYWORDS = {
    "operator", "decltype", "sizeof", "alignof", "noexcept", "requires", "return", "const", "constexpr",
    "static", "inline", "auto", "void", "int", "bool", "char", "unsigned", "signed", "long", "short", "double",
    "float", "thread_local", "mutable", "volatile", "template", "typename", "class", "struct", "consteval",
    "constinit", "explicit", "virtual", "extern", "friend",
}
_IDENT = re.compile(r"[A-Za-z_]\w*")


def strip_code(text):
    """Removes comments, string and character literals and preprocessor lines."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            continue
        if c == "/" and text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
            continue
        if c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                i = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""')
                continue
        if c in "\"'":
            if c == "'" and i > 0 and (text[i - 1].isalnum()):
                # digit separator (1'000)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            at_line_start = False
            continue
        out.append(c)
        if c == "\n":
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        i += 1
    return "".join(out)


def strip_template_prefix(chunk):
    while chunk.startswith("template"):
        i = chunk.find("<")
        if i < 0:
            return chunk
        depth = 0
        for j in range(i, len(chunk)):
            if chunk[j] == "<":
                depth += 1
            elif chunk[j] == ">":
                depth -= 1
                if depth == 0:
                    chunk = chunk[j + 1 :].strip()
                    break
        else:
            return chunk
    return chunk


def declarator_name(chunk):
    """The declared name of a function or variable declaration."""
    depth = 0
    for i, c in enumerate(chunk):
        if c == "<":
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif depth == 0 and (c in "({[;" or (c == "=" and chunk[i + 1 : i + 2] != "=")):
            names = _IDENT.findall(chunk[:i])
            while names and names[-1] in _KEYWORDS:
                return None  # operator or an expression, not a plain declaration
            return names[-1] if names else None
    names = _IDENT.findall(chunk)
    return names[-1] if names and names[-1] not in _KEYWORDS else None


def private_names(text):
    """Yields (name, kind, detail) for every file-private declaration."""
    code = strip_code(text)
    code = re.sub(r"\[\[[^\]]*\]\]", " ", code)
    # scope stack entries: "anon", "ns" (named namespace or linkage block), "other"
    stack = []
    chunk_start = 0
    found = []

    def in_anon():
        return "anon" in stack and all(k != "other" for k in stack)

    def at_namespace_scope():
        return all(k != "other" for k in stack)

    def consider(chunk, opens_body):
        chunk = " ".join(chunk.split())
        if not chunk or not at_namespace_scope():
            return
        chunk = strip_template_prefix(chunk)
        if re.match(r"^[A-Z_][A-Z0-9_]*\s*\(", chunk):
            return  # a macro (TEST, ...)
        if re.match(r"^(namespace|using namespace|extern\b|friend\b|static_assert|typedef\s+struct)", chunk):
            return
        anon = in_anon()
        m = re.match(r"^(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)", chunk)
        if m:
            if anon and opens_body:
                found.append((m.group(1), "type", ""))
            return
        m = re.match(r"^using\s+(\w+)\s*=\s*(.*)$", chunk)
        if m:
            if anon:
                found.append((m.group(1), "alias", m.group(2).replace(" ", "")))
            return
        if chunk.startswith("using ") or chunk.startswith("typedef "):
            return
        words = set(_IDENT.findall(chunk.split("=")[0].split("(")[0]))
        if anon:
            internal = True
        elif "inline" in words or "extern" in words:
            internal = False
        elif chunk.startswith("static "):
            internal = True
        elif ("constexpr" in words or chunk.startswith("const ")) and not opens_body:
            internal = True
        else:
            internal = False
        if not internal:
            return
        name = declarator_name(chunk)
        if name:
            found.append((name, "name", ""))

    i, n = 0, len(code)
    paren = 0
    while i < n:
        c = code[i]
        if c == "(":
            paren += 1
        elif c == ")":
            paren -= 1
        elif c == ";" and paren == 0:
            consider(code[chunk_start:i], False)
            chunk_start = i + 1
        elif c == "{":
            head = " ".join(code[chunk_start:i].split())
            if paren == 0:
                consider(code[chunk_start:i], True)
            if re.search(r"(^|\s)namespace\s*$", head) or re.search(r"(^|\s)inline\s+namespace\s*$", head):
                stack.append("anon")
            elif re.search(r"(^|\s)namespace\s+[\w:]+\s*$", head) or re.search(r'extern\s*""\s*$', head):
                stack.append("ns")
            else:
                stack.append("other")
            chunk_start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            chunk_start = i + 1
        i += 1
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: check_unity_names.py <unity-sources.txt>", file=sys.stderr)
        return 2
    targets = defaultdict(list)
    with open(argv[1]) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                target, path = line.split("\t", 1)
                if path not in targets[target]:
                    targets[target].append(path)
    clashes = 0
    for target, paths in sorted(targets.items()):
        seen = {}  # name -> (path, kind, detail)
        for path in paths:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue  # a generated source not written yet
            mine = {}
            for name, kind, detail in private_names(text):
                mine.setdefault(name, (kind, detail))
            for name, (kind, detail) in mine.items():
                if name in seen:
                    other_path, other_kind, other_detail = seen[name]
                    if kind == other_kind == "alias" and detail == other_detail:
                        continue  # the same alias twice is allowed
                    print(f"{target}: file-private name '{name}' declared in both {other_path} and {path}")
                    clashes += 1
                else:
                    seen[name] = (path, kind, detail)
    sys.stdout.flush()
    if clashes:
        print(f"{clashes} clash(es): rename one side, or share the name from a header", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
