#!/usr/bin/env python3
"""Checks that the includes and links of src/ follow the layer table in README.md."""
import argparse
import re
import sys
from pathlib import Path

BEGIN, END = "<!-- layers:begin -->", "<!-- layers:end -->"
HEADER = ["folder", "layer", "owns", "may use"]
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Each folder builds only its own files; these are the ways a CMake file reaches past that.
FOREIGN_FILES = ["${PROJECT_SOURCE_DIR}/src/", "${CMAKE_SOURCE_DIR}/src/", "../", "$<TARGET_OBJECTS:"]
QUORVINE_TOKEN = re.compile(r"\bquorvine_(\w+)")


class TableError(Exception):
    pass


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def parse_table(readme):
    """Returns {folder: (layer, [may use])} from the marked table."""
    text = readme.read_text(encoding="utf-8")
    if text.count(BEGIN) != 1 or text.count(END) != 1 or text.index(BEGIN) > text.index(END):
        raise TableError(f"{readme.name} needs exactly one {BEGIN} ... {END} block")
    lines = [l for l in text.split(BEGIN)[1].split(END)[0].splitlines() if l.strip()]
    if len(lines) < 3 or [c.lower() for c in cells(lines[0])] != HEADER:
        raise TableError(f"the layer table needs the columns {' | '.join(HEADER)} and at least one row")
    if not all(re.fullmatch(r":?-+:?", c) for c in cells(lines[1])):
        raise TableError("the layer table's second line is not a separator row")
    table = {}
    for line in lines[2:]:
        row = cells(line)
        if len(row) != 4:
            raise TableError(f"layer table row has {len(row)} columns instead of 4: {line.strip()}")
        folder, layer, _, uses = row
        if not re.fullmatch(r"`\w+`", folder):
            raise TableError(f"layer table folder must be a name in backticks: {folder}")
        if not re.fullmatch(r"\d+", layer):
            raise TableError(f"layer of {folder} is not an integer: {layer}")
        folder = folder.strip("`")
        if folder in table:
            raise TableError(f"folder {folder} has two rows in the layer table")
        names = [] if uses == "—" else [u.strip().strip("`") for u in uses.split(",")]
        if not all(re.fullmatch(r"\w+", n) for n in names):
            raise TableError(f"may use of {folder} must be folder names or —: {uses}")
        table[folder] = (int(layer), names)
    # The table must itself point downwards, or the code checks would enforce a cycle.
    for folder, (layer, uses) in table.items():
        for used in uses:
            if used not in table:
                raise TableError(f"{folder} may use {used}, which has no row of its own")
            if table[used][0] >= layer:
                raise TableError(f"{folder} (layer {layer}) may use {used} (layer {table[used][0]}), "
                                 "which is not a lower layer")
    return table


def allowed_text(folder, table):
    uses = table[folder][1]
    return f"{folder} may use only {', '.join(uses)}" if uses else f"{folder} may use no other folder"


def check_sources(root, folder, src_folders, table, report):
    count = 0
    for path in sorted((root / "src" / folder).rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        count += 1
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue
            target = match.group(1).split("/")[0]
            if target in src_folders and target != folder and target not in table[folder][1]:
                report(path, number, f'includes "{match.group(1)}" but {allowed_text(folder, table)}')
    return count


def strip_cmake_comments(text):
    """Blanks comments but keeps line breaks, so offsets still map to line numbers."""
    text = re.sub(r"#\[(=*)\[.*?\]\1\]", lambda m: "\n" * m.group().count("\n"), text, flags=re.S)
    lines = []
    for line in text.split("\n"):
        quoted = False
        for i, ch in enumerate(line):
            if ch == '"':
                quoted = not quoted
            elif ch == "#" and not quoted:
                line = line[:i]
                break
        lines.append(line)
    return "\n".join(lines)


def calls(text, command):
    """Yields (offset of the arguments, argument text) for each call; calls may span lines."""
    for match in re.finditer(rf"\b{command}\s*\(", text, re.I):
        depth, i = 1, match.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield match.end(), text[match.end():i - 1]


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def check_cmake(root, folder, src_folders, table, report):
    files = sorted(p for p in (root / "src" / folder).glob("*") if p.is_file()
                   and (p.name == "CMakeLists.txt" or p.suffix == ".cmake"))
    texts = {p: strip_cmake_comments(p.read_text(encoding="utf-8", errors="replace")) for p in files}
    # A folder's *.cmake files are included by its CMakeLists.txt, so they share its targets.
    defined, libraries = set(), []  # libraries: (path, line, name); one per folder
    for path, text in texts.items():
        for command in ("add_library", "add_executable", "add_custom_target"):
            for offset, args in calls(text, command):
                name = (args.split() or [""])[0]
                defined.add(name)
                if command == "add_library":
                    libraries.append((path, line_of(text, offset), name))
    for path, text in texts.items():
        for number, line in enumerate(text.split("\n"), 1):
            for pattern in FOREIGN_FILES:
                if pattern in line:
                    report(path, number, f'"{pattern}" reaches another folder\'s files; '
                                         f"src/{folder} builds only its own")
        for offset, args in calls(text, "target_sources"):
            name = (args.split() or [""])[0]
            if name not in defined:
                report(path, line_of(text, offset), f"target_sources({name}) adds files to a target "
                                                    f"src/{folder} does not define")
        for offset, args in calls(text, "target_link_libraries"):
            for token in QUORVINE_TOKEN.finditer(args):
                used = token.group(1)
                if used in src_folders and used != folder and used not in table[folder][1]:
                    report(path, line_of(text, offset + token.start()),
                           f"links {token.group()} but {allowed_text(folder, table)}")
    if not files:
        return 0
    own = f"quorvine_{folder}"
    if own not in [name for _, _, name in libraries]:
        report(files[0], None, f"defines no add_library({own})")
    for path, number, name in libraries:
        if name != own:
            report(path, number, f"add_library({name}) is a second library; src/{folder} builds only {own}")
    return len(files)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parents[2])
    root = parser.parse_args().root.resolve()
    try:
        table = parse_table(root / "README.md")
    except (OSError, TableError) as error:
        print(f"layers: cannot read the layer table: {error}", file=sys.stderr)
        return 2
    if not (root / "src").is_dir():
        print(f"layers: {root / 'src'} is not a folder", file=sys.stderr)
        return 2
    src_folders = sorted(p.name for p in (root / "src").iterdir()
                         if p.is_dir() and not p.name.startswith((".", "__")))
    violations = []

    def report(path, number, message):
        name = path.relative_to(root).as_posix()
        where = f"{name}:{number}" if number else name
        violations.append((name, number or 0, f"{where}: {message}"))

    checked = 0
    for folder in src_folders:
        if folder not in table:
            # Without a row there is nothing to check its files against.
            report(root / "src" / folder, None, f"folder src/{folder} has no row in the README's layer table")
            continue
        checked += check_sources(root, folder, src_folders, table, report)
        checked += check_cmake(root, folder, src_folders, table, report)
    for _, _, line in sorted(violations):
        print(line)
    if violations:
        print(f"layers: {checked} files checked, {len(violations)} violations", file=sys.stderr)
        return 1
    print(f"layers: {checked} files checked, no violations")
    return 0


if __name__ == "__main__":
    sys.exit(main())
