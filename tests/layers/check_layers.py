#!/usr/bin/env python3
"""The house's floors, checked from the sources.

Every quoted include under src/ must name a file of the includer's own
library or of a library it links (directly or through the floors below);
every raw OS call and OS header lives in src/platform. The floors and their
files come from the layers.json that configuring the build writes.

  check_layers.py --root DIR --layers FILE    check a tree; exit 1 on a fault
  check_layers.py selftest                    the check against small trees
"""
import argparse
import json
import os
import re
import sys
import tempfile

PLATFORM_DIR = "src/platform/"

OS_HEADERS = re.compile(
    r"^(unistd\.h|fcntl\.h|poll\.h|dirent\.h|signal\.h|csignal|netdb\.h|termios\.h|spawn\.h|"
    r"sys/.*|netinet/.*|arpa/.*|linux/.*)$")

# Calls written with the global qualifier (::read) are the OS's; names that
# nothing else in the tree uses count bare too.
QUALIFIED_CALLS = (
    "socket|open|openat|read|write|pread|pwrite|readv|writev|close|poll|ppoll|select|accept|accept4|bind|"
    "listen|connect|send|recv|sendto|recvfrom|sendmsg|recvmsg|shutdown|setsockopt|getsockopt|fsync|fdatasync|"
    "ftruncate|truncate|unlink|unlinkat|rename|renameat|link|linkat|mkdir|rmdir|stat|fstat|lstat|chmod|fchmod|"
    "kill|waitpid|fork|vfork|execv|execvp|execve|pipe|pipe2|dup|dup2|opendir|fdopendir|readdir|closedir|flock|"
    "fcntl|ioctl|signal|sigaction|pthread_sigmask|sigprocmask|getaddrinfo|mmap|munmap|lseek")
BARE_CALLS = (
    "accept4|setsockopt|getsockopt|fdatasync|fsync|ftruncate|waitpid|vfork|execvp|execve|pipe2|opendir|"
    "fdopendir|readdir|closedir|flock|sigaction|pthread_sigmask|sigprocmask|getaddrinfo|mmap|munmap|lseek")
QUALIFIED = re.compile(r"(?<![\w>])::(" + QUALIFIED_CALLS + r")\s*\(")
BARE = re.compile(r"(?<![\w.>:])(" + BARE_CALLS + r")\s*\(")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def strip_comments_and_strings(text):
    """The text with comments and string/char literals blanked (line feeds kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def load_layers(path):
    with open(path, encoding="utf-8") as f:
        layers = json.load(f)
    owner = {}
    for name, layer in layers.items():
        for file in layer["files"]:
            owner[file] = name
    reach = {}
    for name in layers:
        seen, todo = set(), [name]
        while todo:
            cur = todo.pop()
            if cur in seen:
                continue
            seen.add(cur)
            todo.extend(layers[cur]["links"])
        reach[name] = seen
    return owner, reach


def source_files(root, top):
    base = os.path.join(root, top)
    for dirpath, _, names in os.walk(base):
        for name in sorted(names):
            if name.endswith((".h", ".cc")):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def check(root, layers_path):
    owner, reach = load_layers(layers_path)
    faults = []
    files = list(source_files(root, "src")) + list(source_files(root, "apps"))
    for rel in sorted(files):
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        in_platform = rel.startswith(PLATFORM_DIR)
        mine = owner.get(rel)
        if rel.startswith("src/") and mine is None:
            faults.append(f"{rel}: belongs to no library")
        for number, line in enumerate(text.split("\n"), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, header = m.groups()
            if kind == "<":
                if not in_platform and OS_HEADERS.match(header):
                    faults.append(f"{rel}:{number}: OS header <{header}> outside src/platform")
                continue
            target = "src/" + header
            if not os.path.exists(os.path.join(root, target)):
                faults.append(f"{rel}:{number}: includes \"{header}\", which is no file under src/")
                continue
            theirs = owner.get(target)
            if mine is not None and theirs is not None and theirs not in reach[mine]:
                faults.append(f"{rel}:{number}: {mine} includes \"{header}\" of {theirs}, which it does not link")
        if in_platform:
            continue
        code = strip_comments_and_strings(text)
        for number, line in enumerate(code.split("\n"), 1):
            for m in QUALIFIED.finditer(line):
                faults.append(f"{rel}:{number}: raw OS call ::{m.group(1)} outside src/platform")
            for m in BARE.finditer(line):
                faults.append(f"{rel}:{number}: raw OS call {m.group(1)} outside src/platform")
    return faults


def write_tree(root, files, layers):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(root, "layers.json"), "w", encoding="utf-8") as f:
        json.dump(layers, f)


def selftest():
    layers = {
        "low": {"files": ["src/platform/net.h", "src/platform/net.cc"], "links": []},
        "core": {"files": ["src/core/book.h", "src/core/book.cc"], "links": ["low"]},
        "top": {"files": ["src/top/page.cc"], "links": ["core"]},
    }
    good = {
        "src/platform/net.h": "#pragma once\nint listen_on(int port);\n",
        "src/platform/net.cc": "#include <sys/socket.h>\n#include \"platform/net.h\"\n"
                               "int listen_on(int) { return ::socket(AF_INET, SOCK_STREAM, 0); }\n",
        "src/core/book.h": "#pragma once\n#include \"platform/net.h\"\n",
        "src/core/book.cc": "#include \"core/book.h\"\n// ::socket( in a comment is not a call\n"
                            "const char* k = \"::write(\";\nint f(Book& b) { return b.read(1) + platform::write(2); }\n",
        "src/top/page.cc": "#include \"core/book.h\"\n#include \"platform/net.h\"\n",
        "apps/prog/main.cc": "#include \"top/page.h\"\nint main() { return 0; }\n",
    }
    wrong = dict(good)
    wrong["src/core/book.cc"] = ("#include \"core/book.h\"\n#include \"top/page.cc\"\n#include <poll.h>\n"
                                 "int f() { return ::socket(1, 2, 3) + fdatasync(4); }\n")
    wrong["src/core/stray.h"] = "#pragma once\n"
    wrong["apps/prog/main.cc"] = "#include <unistd.h>\nint main() { return ::write(1, \"\", 0); }\n"
    expected_wrong = [
        "apps/prog/main.cc:1: OS header <unistd.h> outside src/platform",
        "apps/prog/main.cc:2: raw OS call ::write outside src/platform",
        "src/core/book.cc:2: core includes \"top/page.cc\" of top, which it does not link",
        "src/core/book.cc:3: OS header <poll.h> outside src/platform",
        "src/core/book.cc:4: raw OS call ::socket outside src/platform",
        "src/core/book.cc:4: raw OS call fdatasync outside src/platform",
        "src/core/stray.h: belongs to no library",
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        good_root = os.path.join(tmp, "good")
        # The good tree's app includes a header that does not exist: apps
        # only get the OS rules, so give it one.
        good["src/top/page.h"] = "#pragma once\n"
        layers["top"]["files"].append("src/top/page.h")
        write_tree(good_root, good, layers)
        got = check(good_root, os.path.join(good_root, "layers.json"))
        if got:
            print("FAIL good tree reported faults:", *got, sep="\n  ")
            failures += 1
        wrong_root = os.path.join(tmp, "wrong")
        write_tree(wrong_root, wrong, layers)
        got = check(wrong_root, os.path.join(wrong_root, "layers.json"))
        if sorted(got) != sorted(expected_wrong):
            print("FAIL wrong tree:\n  got:", *got, sep="\n    ")
            print("  expected:", *expected_wrong, sep="\n    ")
            failures += 1
    print(f"{2 - failures} passed, {failures} failed")
    return 1 if failures else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "selftest":
        return selftest()
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--layers", required=True)
    args = parser.parse_args()
    faults = check(args.root, args.layers)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layer faults")
        return 1
    print("the tree keeps its layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
