#!/usr/bin/env python3
"""Checks that the includes and links of src/ follow the layer table in README.md, and that no
namespace-scope object or function of src/ runs code before main."""
import argparse
import bisect
import os
import posixpath
import re
import sys
from pathlib import Path

BEGIN, END = "<!-- layers:begin -->", "<!-- layers:end -->"
HEADER = ["folder", "layer", "owns", "may use"]
CMAKE_NAMES = ("CMakeLists.txt",)
CMAKE_SUFFIX = ".cmake"
# Where a namespace-scope object may hide a start-up call: the C++ sources and what they include.
CPP_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".cxx", ".hxx", ".hh", ".ipp", ".inc", ".tpp", ".ixx"}
INCLUDE = re.compile(r'[ \t]*#[ \t]*include(?:_next)?\s*(?:"([^"\n]+)"|<([^>\n]+)>)')
# An include written into a source that a CMake list generates: the quotes are escaped there.
GENERATED_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include(?:_next)?[ \t]*(?:\\?"([^"\\\n]+)\\?"|<([^>\n]+)>)',
                               re.M)
# A library name anywhere in a CMake list: a link, a dependency, a generator expression, a file.
QUORVINE_TOKEN = re.compile(r"quorvine_(\w+)")
LINK_COMMANDS = {"target_link_libraries", "link_libraries", "target_link_options", "link_directories"}
# Variables whose libraries and options go on the link line of every executable and module.
EVERY_LINK_VARIABLE = re.compile(r"CMAKE_\w+_STANDARD_LIBRARIES(?:_INIT)?|"
                                 r"CMAKE_(?:EXE|SHARED|MODULE|STATIC)_LINKER_FLAGS(?:_\w+)?|"
                                 r"CMAKE_\w+_(?:LINK_EXECUTABLE|CREATE_SHARED_LIBRARY|CREATE_SHARED_MODULE|LINK_FLAGS)")
# Variables naming lists that CMake itself includes (at project(), with the platform's rules).
INCLUDED_BY_VARIABLE = re.compile(r"CMAKE_PROJECT_(?:\w+_)?INCLUDE(?:_BEFORE)?|CMAKE_PROJECT_TOP_LEVEL_INCLUDES|"
                                  r"CMAKE_USER_MAKE_RULES_OVERRIDE(?:_\w+)?|CMAKE_TOOLCHAIN_FILE")
# A linker option that makes the loader run a function before main: an initialisation function or
# another entry point, passed through the compiler (-Wl, LINKER:, -Xlinker).
STARTUP_LINK_OPTION = re.compile(r"(?:-Wl,|LINKER:|SHELL:)(?:[^\s;,]*,)*?-{1,2}(?:init|entry)(?=[=,\s;]|$)|"
                                 r"(?:-Wl,|LINKER:)(?:[^\s;,]*,)*?-e(?=,)|"
                                 r"-Xlinker\s+(?:-{1,2}(?:init|entry)(?=[=\s;]|$)|-e(?=[\s;]))")
# The same given to the compiler driver itself, on a link line: -e NAME, --entry=NAME.
DRIVER_ENTRY_OPTION = re.compile(r"(?:^|[\s;])(?:-e|--entry)(?=[=\s;]|$)")
# Variables that name the source root, whatever the project is called.
ROOT_VARIABLES = re.compile(r"PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR|CMAKE_HOME_DIRECTORY|\w+_SOURCE_DIR")
VARIABLE = re.compile(r"\$\{(\w+)\}")
ROOT = "/<root>"  # the source root as the path evaluation writes it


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


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def splice(text):
    """The text with every backslash-newline removed, as the preprocessor does before anything
    else, and a function giving the original line of an offset into the result."""
    pieces, ends, last, length = [], [], 0, 0
    for match in re.finditer(r"\\\r?\n", text):
        pieces.append(text[last:match.start()])
        length += len(pieces[-1])
        ends.append(length)
        last = match.end()
    pieces.append(text[last:])
    spliced = "".join(pieces)

    def original_line(offset):
        return line_of(spliced, offset) + bisect.bisect_right(ends, offset)
    return spliced, original_line


def blank(text):
    """The same text with every character but line breaks turned into a space."""
    return re.sub(r"[^\n]", " ", text)


# ---- C++ sources ----

CPP_TOKEN = re.compile(r'/\*.*?(?:\*/|\Z)|//[^\n]*|R"([^()\\\s]{0,16})\(.*?(?:\)\1"|\Z)|'
                       r'"(?:[^"\\\n]|\\.)*"|'
                       # Not a digit separator (1'000); prefixed character literals (u8'a', L'a') are.
                       r"(?:(?<![0-9A-Za-z_])|(?<=\bu8)|(?<=\b[LuU]))'(?:[^'\\\n]|\\.)*'", re.S)
# A comment before a directive is white space to the preprocessor.
DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*include", re.M)


def cpp_code(text, keep_literals=False):
    """Comments blanked, literals emptied to their quotes (or kept); every offset stays where it was."""
    def replace(match):
        token = match.group()
        if token.startswith(("/*", "//")):
            return blank(token)
        if keep_literals:
            return token
        quote = '"' if token.startswith(("R", '"')) else "'"
        return quote + blank(token[1:-1]) + quote
    return CPP_TOKEN.sub(replace, text)


def resolve_include(root, path, name, quoted):
    """The folder under src/ that `name`, included from `path`, reaches, or None."""
    src = (root / "src").as_posix()
    candidates = []
    if quoted:
        # A quoted include is looked for beside the including file first.
        beside = posixpath.normpath(posixpath.join(path.parent.as_posix(), name))
        if name.startswith(("./", "../")) or Path(beside).is_file():
            candidates.append(beside)
    if not candidates:
        candidates.append(posixpath.normpath(posixpath.join(src, name)))
    target = candidates[0]
    if not target.startswith(src + "/"):
        return None
    parts = target[len(src) + 1:].split("/")
    return parts[0] if len(parts) > 1 else None


def check_includes(root, folder, path, text, src_folders, table, report, generated=False):
    if generated:
        line = lambda offset: line_of(text, offset)
        found = [(m.start(), m) for m in GENERATED_INCLUDE.finditer(text)]
    else:
        # Continued lines are joined first, as the preprocessor joins them. Directives are found in
        # the code (not in comments or literals) and read from the text.
        text, line = splice(text)
        found = [(m.start(), INCLUDE.match(text, m.end() - len(m.group().lstrip())))
                 for m in DIRECTIVE.finditer(cpp_code(text))]
    for start, match in found:
        if match is None:
            # `#include HEADER`: the name comes from a macro, which this check cannot follow.
            operand = text[start:].split("\n", 1)[0].strip()
            report(path, line(start), f"{operand} names no header itself; write the header's name")
            continue
        quoted = match.group(1) is not None
        name = match.group(1) if quoted else match.group(2)
        target = resolve_include(root, path, name, quoted and not generated)
        if target in src_folders and target != folder and target not in table[folder][1]:
            shown = f'"{name}"' if quoted else f"<{name}>"
            where = " in the source it generates" if generated else ""
            report(path, line(start), f"includes {shown}{where} but {allowed_text(folder, table)}")


# Words after which a '(' is no call: casts and compile-time operators.
NOT_CALLS = {"sizeof", "alignof", "alignas", "decltype", "noexcept", "static_cast", "const_cast",
             "reinterpret_cast", "static_assert", "requires", "typeid", "__attribute__"}
# Words before a '{' that builds nothing; `decltype(x){}` is a temporary of x's type.
NOT_CONSTRUCTIONS = (NOT_CALLS - {"decltype"}) | {"return"}
CALL = re.compile(r"((?<![\w:])[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*\s*(?:<[^;(){}]*>\s*)?|[)}]\s*)\(")
# `Type{...}` in an expression builds a temporary with Type's constructor.
BRACE_CONSTRUCTION = re.compile(r"(?<![\w:\]])[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*\s*(?:<[^;(){}]*>\s*)?\{")
SKIPPED_DECLARATIONS = re.compile(r"(?:using|typedef|static_assert|friend|class|struct|union|enum|namespace|"
                                  r"extern|asm|concept|module|export|import|template)\b")
LITERAL_START = re.compile(r"""\s*(?:"|'|[-+]?\.?\d|true\b|false\b|nullptr\b|&|\{)""")


def matching(text, i, pairs="()[]{}<>"):
    """The index just past the group that opens at text[i]."""
    opener, closer = text[i], pairs[pairs.index(text[i]) + 1]
    depth = 0
    for j in range(i, len(text)):
        depth += 1 if text[j] == opener else -1 if text[j] == closer else 0
        if depth == 0:
            return j + 1
    return len(text)


def without_template_headers(text):
    """Drops leading `template <...>` headers, whose defaults are no initializers."""
    while True:
        match = re.match(r"\s*template\s*<", text)
        if not match:
            return text
        text = text[matching(text, match.end() - 1):]


# Where one capture of a lambda begins: `x`, `&x`, `x = ...`, `&x = ...`, `...xs = ...`, `x{...}`,
# `this`, `*this`, `=` or `&`. A piece that begins otherwise continues the one before (a comma of
# template arguments).
CAPTURE_START = re.compile(r"\s*(?:(?:&\s*)?(?:\.\.\.\s*)?[A-Za-z_]\w*\s*(?:\.\.\.\s*)?(?:[={(]|$)|"
                           r"\*?\s*this\s*$|[=&]\s*$)")
INIT_CAPTURE = re.compile(r"\s*(?:&\s*)?(?:\.\.\.\s*)?[A-Za-z_]\w*\s*(?:\.\.\.\s*)?(?=[={(])")


# An init-capture by copy of a named object, whatever expression names it (`[x = kTable]`,
# `[x{other.part}]`, `[x = (kA)]`, `[x = kArr[0]]`, `[x = *kP]`, `[x = c ? kA : kB]`,
# `[x = static_cast<const T&>(kA)]`): the closure copies it with its type's copy constructor where
# the lambda is made. The type is not known here, so the copy counts as code unless the lambda
# object is constexpr or constinit, which makes the compiler prove it is not.
NAMED_OBJECT = re.compile(r"(?:::\s*)?[A-Za-z_]\w*(?:\s*(?:::|\.|->)\s*[A-Za-z_]\w*)*")
NOT_OBJECTS = {"true", "false", "nullptr", "this", "lambda", "and", "or", "not", "bitand", "bitor",
               "xor", "compl", "not_eq", "and_eq", "or_eq", "xor_eq", "const", "volatile"} | NOT_CALLS
COPY_MARK = "__copy_of__"
# Operands never evaluated, whose names are no objects copied: `sizeof(kA)`, `decltype(kA)`.
UNEVALUATED = re.compile(r"\b(?:sizeof|alignof|decltype|noexcept|typeid)\s*\(")
# The target type of a cast: `static_cast<const T&>`.
CAST_TYPE = re.compile(r"\b(?:static_cast|const_cast|reinterpret_cast|dynamic_cast)\s*<")
NUMBER = re.compile(r"(?<![\w.])\.?\d(?:[eEpP][-+]|[\w.'])*")
# `&kA` where an operand begins: the object's address, nothing copied.
ADDRESS = re.compile(r"(?:^|(?<=[(,?:=]))\s*&\s*" + NAMED_OBJECT.pattern)


def names_an_object(value):
    """Whether an expression without calls or constructions names an object: a literal and
    arithmetic on literals name none; a name where a value is read does, whatever surrounds it."""
    text = without_lambda_bodies(value)
    # An unevaluated operand goes with its operator; a cast keeps only its operand.
    for pattern in (UNEVALUATED, CAST_TYPE):
        while (found := pattern.search(text)):
            text = text[:found.start()] + " " + text[matching(text, found.end() - 1):]
    text = ADDRESS.sub(" ", NUMBER.sub(" ", text))
    for match in NAMED_OBJECT.finditer(text):
        before, after = text[:match.start()].rstrip(), text[match.end():].lstrip()
        # A literal's prefix or suffix (`u8""`, `""sv`) and a word that is no object.
        if before.endswith(("\"", "'")) or after.startswith(("\"", "'")):
            continue
        if re.sub(r"\s+", "", match.group()) not in NOT_OBJECTS:
            return True
    return False


def capture_initializers(captures):
    """The initializers of a lambda's init-captures (`[x = f()]`, `[p{new T}]`), which run where
    the lambda is made, not where it is called; a copy of a named object as `__copy_of__(name)`."""
    items = []
    for piece in split_arguments(captures):
        if items and not CAPTURE_START.match(piece):
            items[-1] += "," + piece
        else:
            items.append(piece)
    found = []
    for item in items:
        name = INIT_CAPTURE.match(item)
        if not name:
            continue
        rest = item[name.end():].strip()
        value = rest[1:] if rest.startswith("=") else rest[1:matching(rest, 0) - 1]
        copied = value.strip()
        if not item.lstrip().startswith("&") and not first_call(value) and names_an_object(copied):
            found.append(COPY_MARK + "(" + re.sub(r"\s+", " ", copied) + ")")
            continue
        found.append(without_lambda_bodies(value))
    return found


def without_lambda_bodies(expression):
    """A lambda's body runs when the lambda is called, not where it is written: it is dropped,
    unless the lambda is called at once (`[] { ... }()`), which is kept as a call. Its captures'
    initializers run where it is written: they are kept after it."""
    out, i = [], 0
    while i < len(expression):
        ch = expression[i]
        if ch == "[" and re.search(r"(?:^|[=(,{]|return)\s*$", "".join(out)):
            end = matching(expression, i)
            head = re.match(r"\s*(?:<[^{;]*?>\s*)?(?:\([^{;]*?\))?[^{;(]*\{", expression[end:])
            if head:
                body_end = matching(expression, end + head.end() - 1)
                called = re.match(r"\s*\(", expression[body_end:])
                out.append("lambda()" if called else "lambda")
                out += [f", ({value})" for value in capture_initializers(expression[i + 1:end - 1])]
                i = body_end + (called.end() if called else 0)
                if called:
                    i = matching(expression, i - 1)
                continue
        out.append(ch)
        i += 1
    return "".join(out)


# `new T`, `::new (place) T`: an allocation and a constructor.
NEW_EXPRESSION = re.compile(r"(?<![\w.>])(?:::\s*)?new\b\s*(?:\([^()]*\)\s*)?\(?\s*"
                            r"((?:::\s*)?[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)")


def first_call(expression):
    expression = without_lambda_bodies(expression)
    found = []
    for match in NEW_EXPRESSION.finditer(expression):
        found.append((match.start(), "new " + re.sub(r"\s+", "", match.group(1))))
        break
    for match in CALL.finditer(expression):
        word = re.sub(r"\s*<.*", "", match.group(1).strip(), flags=re.S)
        if word == COPY_MARK:
            copied = expression[match.end():matching(expression, match.end() - 1) - 1]
            found.append((match.start(), f"a copy of {copied}"))
            break
        if word not in NOT_CALLS:
            found.append((match.start(), re.sub(r"\s+", " ", match.group().rstrip("(").strip()) + "(...)"))
            break
    for match in BRACE_CONSTRUCTION.finditer(expression):
        word = re.sub(r"\s*<.*", "", match.group().rstrip("{").strip(), flags=re.S)
        if word not in SCALAR_WORDS and not SCALAR_NAME.fullmatch(word) and word not in NOT_CONSTRUCTIONS:
            found.append((match.start(), re.sub(r"\s+", " ", match.group().rstrip("{").strip()) + "{...}"))
            break
    return min(found)[1] if found else None


def top_level(text):
    """Yields (index, char) of the characters of `text` outside (), [] and {}."""
    depth = 0
    for i, ch in enumerate(text):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0:
            yield i, ch


# Types whose objects no constructor builds: their default or constant initialisation runs no code.
SCALAR_WORDS = {"bool", "char", "char8_t", "char16_t", "char32_t", "wchar_t", "short", "int", "long",
                "signed", "unsigned", "float", "double", "void"}
SCALAR_NAME = re.compile(r"(?:std::)?(?:u?int(?:_fast|_least)?\d+_t|u?intptr_t|u?intmax_t|s?size_t|"
                         r"ptrdiff_t|nullptr_t|byte)")
SPECIFIERS = {"static", "inline", "thread_local", "mutable", "volatile", "register", "const"}
# One parameter of a declaration: a type, then perhaps a name, an array bound or `...`.
PARAMETER = re.compile(r"(?:(?:const|volatile|struct|class|enum|typename|unsigned|signed|long|short)\s+)*"
                       r"(?:::\s*)?[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*\s*(?:<>)?"
                       r"(?:\s*(?:\bconst\b|\bvolatile\b|\*|&&?))*\s*(?:\.\.\.\s*)?(?:[A-Za-z_]\w*)?\s*"
                       r"(?:\[[^\]]*\]\s*)*|\.\.\.|"
                       # a pointer to a function: `void (*done)(int)`
                       r"[\w:\s<>]+\(\s*[*&]\s*\w*\s*\)\s*\(.*\)")


def without_template_arguments(text):
    """`std::map<int, int> m` as `std::map<> m`: the commas and parentheses of template arguments
    belong to the type."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "<" and re.search(r"[\w>]\s*$", "".join(out)) and not text.startswith("<<", i):
            i = matching(text, i)
            out.append("<>")
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


def is_parameter_list(group):
    """True when `group` reads as the parameters of a function declaration, not as values."""
    group = without_template_arguments(group)
    if not group.strip():
        return True
    if re.search(r"\b(?:new|delete|this|throw)\b", group):
        return False  # keywords of expressions, never of a parameter's type
    items, start = [], 0
    for i, ch in top_level(group):
        if ch == ",":
            items.append(group[start:i])
            start = i + 1
    items.append(group[start:])
    for item in items:
        equals = next((i for i, ch in top_level(item) if ch == "="), None)
        if not PARAMETER.fullmatch(item[:equals].strip()):
            return False
    return True


# Standard literal types whose objects are constant-initialised from values (no call among them).
LITERAL_STD = re.compile(r"std::(?:(?:u8|u16|u32|w)?string_view|chrono::(?:nanoseconds|microseconds|"
                         r"milliseconds|seconds|minutes|hours|days|weeks|months|years))")
# Standard class templates whose default constructor is constexpr whatever they hold.
EMPTY_STD = re.compile(r"std::optional")


def built_object(head, initialised=True):
    """`Type(...)` when `head` (`static Type name`, without its initializer) defines an object of a
    class type, which a constructor may build before main, const or not (only constexpr and constinit,
    dropped before, make the compiler prove it is not); None for scalars, pointers, references and the
    few standard literal types initialised from values."""
    head = re.sub(r"(?:\[[^\]]*\]\s*)+$", "", without_template_arguments(head).strip())
    name = re.search(r"([A-Za-z_]\w*)\s*$", head)
    if not name:
        return None
    type_text = head[:name.start()]
    words = re.findall(r"[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*", type_text)
    if not words or re.search(r"[*&(]", type_text):
        return None
    type_words = [re.sub(r"\s+", "", w) for w in words if w not in SPECIFIERS]
    if not type_words or all(w in SCALAR_WORDS or SCALAR_NAME.fullmatch(w) for w in type_words):
        return None
    if type_words[-1] == "auto":
        return None  # the initializer's own type: its calls and constructions are looked for there
    if LITERAL_STD.fullmatch(type_words[-1]) or (not initialised and EMPTY_STD.fullmatch(type_words[-1])):
        return None
    return type_words[-1].split("::")[-1] + "(...)"


CLASS_HEAD = re.compile(r"((?:(?:static|inline|thread_local|const|volatile)\s+)*)(?:class|struct|union)\b\s*"
                        r"(?:alignas\s*\([^()]*\)\s*)?([A-Za-z_]\w*)?")


def without_class_body(body):
    """`struct Name {...} a, b` as `Name a, b` (and `struct Name a` as `Name a`): objects defined with
    their class are objects of that class. None for a class declared or defined alone."""
    head = CLASS_HEAD.match(body)
    if not head:
        return body
    name = head.group(2) or "Unnamed"
    opening = body.find("{", head.end())
    rest = body[matching(body, opening):] if opening >= 0 else body[head.end():]
    if not re.search(r"[A-Za-z_]", rest):
        return None
    return f"{head.group(1)}{name} {rest.strip()}"


def split_declarators(body):
    """`Type a = x, *b, c{1}` as [`Type a = x`, `Type b`, `Type c{1}`]: each declarator with the
    declaration's type. Template arguments are read as types first, so their commas do not split."""
    plain = without_template_arguments(body)
    pieces, start = [], 0
    for i, ch in top_level(plain):
        if ch == ",":
            pieces.append(plain[start:i])
            start = i + 1
    if not pieces:
        return [body]
    pieces.append(plain[start:])
    first = pieces[0]
    stop = re.search(r"[=({\[]", first)
    name = re.search(r"([A-Za-z_]\w*)\s*$", first[:stop.start()] if stop else first)
    if not name:
        return [body]
    prefix = first[:name.start()].rstrip(" \t\n*&")
    return [first] + [f"{prefix} {piece.strip().lstrip('*&').strip()}" for piece in pieces[1:]]


# Specifiers that change neither the type nor the initializer: GNU attributes, alignment, the
# Microsoft spelling, wherever they stand.
ATTRIBUTE_SPECIFIER = re.compile(r"\b(?:__attribute__|__attribute|alignas|_Alignas|__declspec)\s*\(")
# An assembler name after a declarator: `int x asm("y")`.
ASM_LABEL = re.compile(r"\b(?:asm|__asm__|__asm)\s*(?:(?:volatile|__volatile__)\s*)?\(")
# A type named by an expression: its class is not known here, so its object counts as built.
TYPE_OF = re.compile(r"\b(?:decltype|__typeof__|__typeof|typeof)\s*\(")


def without_specifiers(body):
    """The declaration without its attributes and assembler names, and with each `decltype(...)`
    as the one word `decltype` (`decltype(auto)` as `auto`)."""
    body = re.sub(r"\[\[.*?\]\]", " ", body, flags=re.S)
    for pattern, word in ((ATTRIBUTE_SPECIFIER, " "), (ASM_LABEL, " "), (TYPE_OF, "decltype")):
        out, last = [], 0
        for match in pattern.finditer(body):
            if match.start() < last or (pattern is ASM_LABEL and not body[:match.start()].strip()):
                continue  # inside a group already dropped, or an asm statement of its own
            end = matching(body, match.end() - 1)
            inner = body[match.end():end - 1].strip()
            out += [body[last:match.start()], "auto" if pattern is TYPE_OF and inner == "auto" else word]
            last = end
        body = "".join(out) + body[last:]
    return body


def has_initializer(declarator):
    """True when a declarator gives its object a value: `= x`, `{...}` or `(values)`."""
    declarator = declarator.strip()
    if any(ch == "=" for _, ch in top_level(declarator)) or declarator.endswith("}"):
        return True
    if not declarator.endswith(")"):
        return False
    depth, i = 0, len(declarator) - 1
    while i >= 0:
        depth += {")": 1, "(": -1}.get(declarator[i], 0)
        if depth == 0:
            break
        i -= 1
    return not is_parameter_list(declarator[i + 1:-1])


def initializer_call(statement):
    """(name, what runs) for the first object of a namespace-scope definition whose initialisation
    runs code before main: a call in its initializer, or the constructor of an object of a class
    type; None when nothing does."""
    body = without_template_headers(without_specifiers(statement)).strip()
    if not body or re.search(r"\b(?:constexpr|constinit|operator|typedef)\b", body):
        return None
    # `extern` declares an object defined elsewhere, unless it gives it a value here.
    external = re.match(r'extern\s*(?:"[^"\n]*")?', body)
    if external:
        body = body[external.end():].strip()
        if body.startswith("{"):
            return None  # a linkage block, read as a scope of its own
    body = without_class_body(body)
    if not body or SKIPPED_DECLARATIONS.match(body):
        return None
    for declarator in split_declarators(body):
        if external and not has_initializer(declarator):
            continue
        call = declarator_call(declarator.strip())
        if call:
            name = re.match(r"[^=({]*?([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)*(?:[=({]|$)", declarator.strip(), re.S)
            return (name.group(1) if name else "object"), call
    return None


def declarator_call(body):
    """What runs before main to initialise one declarator's object, or None."""
    if not body:
        return None
    equals = next((i for i, ch in top_level(body) if ch == "="), None)
    if equals is not None:
        return first_call(body[equals + 1:]) or built_object(body[:equals])
    if body[-1] not in ")}":
        # No initializer: a class type is built by its default constructor. A parenthesis is a
        # function's declaration (`int f() noexcept`).
        if any(ch == "(" for _, ch in top_level(body)):
            return None
        return built_object(body, initialised=False) if re.search(r"[\w>]\s+[\w:]*\w\s*(?:\[[^\]]*\]\s*)*$",
                                                                  body) else None
    # Direct initialisation: `Type name{...}` or `Type name(...)`, the group closing the statement.
    depth, i = 0, len(body) - 1
    while i >= 0:
        depth += {")": 1, "}": 1, "(": -1, "{": -1}.get(body[i], 0)
        if depth == 0:
            break
        i -= 1
    head, group = body[:i], body[i + 1:-1]
    if not re.search(r"[A-Za-z_]\w*\s*$", head) or "(" in head:
        return None  # a function declaration, or a name with a parameter list before it
    if body[-1] == ")" and is_parameter_list(group):
        return None  # `Type name(Type other)`: a function declaration
    call = first_call(group)
    if call:
        return call
    # Plain values: one is `= value` spelled differently; more run a constructor.
    if body[-1] == ")" and any(c == "," for _, c in top_level(group)):
        return re.search(r"([A-Za-z_]\w*)\s*$", head).group(1) + "(...)"
    return built_object(head, initialised=bool(group.strip()))


# A function the loader runs before main.
CONSTRUCTOR_ATTRIBUTE = re.compile(
    r"__attribute__\s*\(\s*\((?:[^()]|\([^()]*\))*?\b(?:__)?constructor(?:__)?\b|"
    # anywhere in an attribute list: [[gnu::used, gnu::constructor]], [[using gnu: used, constructor]]
    r"\[\[(?:[^\]]|\][^\]])*?(?:\busing\s+(?:__)?gnu(?:__)?\s*:(?:[^\]]|\][^\]])*?\b|"
    r"\b(?:__)?gnu(?:__)?\s*::\s*)(?:__)?constructor(?:__)?\b")
# A literal naming a section whose pointers the loader calls before main (a section attribute, asm).
STARTUP_SECTION = re.compile(r'"(?:[^"\n]*?[\s,])?\.(?:preinit_array|init_array|ctors)\b[^"\n]*"')
# A macro's definition: its name, its parameters (None for an object-like macro) and its text.
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)(\([^)\n]*\))?([^\n]*)", re.M)
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def macro_definitions(text):
    """{name: (parameters or None, text)} of the macros a file defines."""
    spliced, _ = splice(text)
    macros = {}
    for match in DEFINE.finditer(cpp_code(spliced)):
        params = None
        if match.group(2) is not None:
            params = [p.strip() for p in match.group(2)[1:-1].split(",") if p.strip()]
        macros[match.group(1)] = (params, match.group(3).strip())
    return macros


def split_arguments(text):
    args, start = [], 0
    for i, ch in top_level(text):
        if ch == ",":
            args.append(text[start:i])
            start = i + 1
    return args + [text[start:]]


def substitute(params, body, args):
    """A function-like macro's text with its arguments in place; `#x` gives a literal, `a ## b` one token."""
    values = dict(zip(params, (a.strip() for a in args)))
    if "..." in params:
        values["__VA_ARGS__"] = ",".join(args[params.index("..."):]).strip()
    body = re.sub(r"(?<!#)#\s*([A-Za-z_]\w*)", lambda m: '""' if m.group(1) in values else m.group(), body)
    body = IDENTIFIER.sub(lambda m: values.get(m.group(), m.group()), body)
    return re.sub(r"\s*##\s*", "", body)


def expand_macros(code, macros):
    """The code with the macros of src/ expanded where they are used, each use kept on its lines, so
    a macro that defines an object is read as the object it defines."""
    for _ in range(8):
        out, last, changed = [], 0, False
        for match in IDENTIFIER.finditer(code):
            if match.start() < last or match.group() not in macros:
                continue
            params, body = macros[match.group()]
            end = match.end()
            if params is not None:
                opening = re.match(r"\s*\(", code[end:])
                if not opening:
                    continue
                close = matching(code, end + opening.end() - 1)
                body = substitute(params, body, split_arguments(code[end + opening.end():close - 1]))
                end = close
            used = code[match.start():end]
            out += [code[last:match.start()], body.replace("\n", " "), "\n" * used.count("\n")]
            last, changed = end, True
        if not changed:
            return code
        code = "".join(out) + code[last:]
    return code


def joined_literals(code):
    """The code (its literals kept) with adjacent string literals joined into the first, as the
    compiler joins them; blanks with the gap's line breaks follow it, so every offset stays put."""
    out, last, current, padding = [], 0, None, ""
    for match in CPP_TOKEN.finditer(code):
        token = match.group()
        if not token.startswith('"'):
            continue
        gap = code[last:match.start()]
        if current is not None and not gap.strip():
            newlines = gap.count("\n")
            current = current[:-1] + token[1:]
            padding += "\n" * newlines + " " * (len(gap) + 2 - newlines)
        else:
            if current is not None:
                out += [current, padding]
            out.append(gap)
            current, padding = token, ""
        last = match.end()
    if current is not None:
        out += [current, padding]
    return "".join(out) + code[last:]


ACCESS_SPECIFIERS = re.compile(r"^\s*(?:(?:public|private|protected)\s*:(?!:)\s*)+")


def class_members(code, start, end):
    """Yields (offset, statement) for each member declaration of the class body code[start:end],
    those of nested classes too; member function bodies are skipped."""
    statement_start, i = start, start
    while i < end:
        ch = code[i]
        if ch == "{":
            j = matching(code, i, "{}")
            before = code[statement_start:i]
            head = ACCESS_SPECIFIERS.sub("", before)
            if re.match(r"\s*(?:class|struct|union)\b", without_template_headers(head)):
                yield from class_members(code, i + 1, j - 1)
            elif ("(" in before and before.count("(") == before.count(")") and
                  not any(c == "=" for _, c in top_level(before))):
                statement_start = j  # a member function's body
            i = j
            continue
        if ch == ";":
            yield statement_start, code[statement_start:i]
            statement_start = i + 1
        i += 1


def static_member_call(statement):
    """(name, what runs) when a member declaration defines a static member in its class (`static
    inline`) whose initialisation runs code before main; None otherwise."""
    statement = ACCESS_SPECIFIERS.sub("", statement)
    words = re.match(r"\s*((?:(?:static|inline|thread_local|const|volatile|mutable)\s+)*)",
                     without_specifiers(statement)).group(1).split()
    if "static" not in words or "inline" not in words:
        return None
    return initializer_call(statement)


def check_static_initializers(path, text, report, macros):
    """Reports namespace-scope objects and static members whose initialisation runs code, and
    functions marked to run, before main."""
    spliced, line = splice(text)
    code = cpp_code(spliced)
    for match in CONSTRUCTOR_ATTRIBUTE.finditer(code):
        report(path, line(match.start()), "a constructor attribute runs the function before main; "
                                          "call it where the program starts")
    for match in STARTUP_SECTION.finditer(joined_literals(cpp_code(spliced, keep_literals=True))):
        report(path, line(match.start()), f"{match.group()} places a function in the loader's start-up "
                                          "table, which runs it before main; call it where the program starts")
    # Directives are no declarations; the macros used are read as what they expand to. An expansion
    # keeps the lines of the use, so a line of the expanded code is a line of the spliced text.
    code = re.sub(r"^[ \t]*#[^\n]*", lambda m: blank(m.group()), code, flags=re.M)
    code = expand_macros(code, macros)
    starts = [0] + [m.end() for m in re.finditer(r"\n", spliced)]
    spliced_line = line
    line = lambda offset: spliced_line(starts[min(code.count("\n", 0, offset), len(starts) - 1)])
    # A constructor attribute spelled through a macro shows once the macro is expanded.
    for match in CONSTRUCTOR_ATTRIBUTE.finditer(code):
        report(path, line(match.start()), "a constructor attribute runs the function before main; "
                                          "call it where the program starts")
    scopes = []  # True for a namespace (or linkage) block, False for any other brace
    statement_start, i = 0, 0
    while i < len(code):
        ch = code[i]
        at_namespace_scope = all(scopes)
        if ch == "{":
            head = code[statement_start:i]
            if at_namespace_scope and re.search(r'(?:\bnamespace\b[\w:\s]*|\bextern\s*"[^"\n]*")\s*$', head):
                scopes.append(True)
                statement_start = i + 1
            elif at_namespace_scope:
                # A nested group of a namespace-scope statement: skip to its end.
                depth, j = 1, i + 1
                while j < len(code) and depth:
                    depth += {"{": 1, "}": -1}.get(code[j], 0)
                    j += 1
                before = code[statement_start:i]
                # Inside an open parenthesis (a default argument `= {}`) the group is no body.
                open_parens = before.count("(") - before.count(")")
                is_body = ("(" in before and open_parens == 0 and
                           not any(c == "=" for _, c in top_level(before)))
                is_type = re.match(r"\s*(?:class|struct|union|enum)\b", without_template_headers(before))
                if is_body and not is_type:
                    statement_start = j  # a function definition ends with its body
                if is_type and not re.match(r"\s*enum\b", without_template_headers(before)):
                    for offset, member in class_members(code, i + 1, j - 1):
                        found = static_member_call(member)
                        if found:
                            declared = ACCESS_SPECIFIERS.sub("", member).lstrip()
                            offset += len(member) - len(declared)
                            report(path, line(offset),
                                   f"static member {found[0]} is initialised by {found[1]}, which runs "
                                   "before main; use a function-local static or a constexpr value")
                i = j
                continue
            else:
                scopes.append(False)
        elif ch == "}":
            if scopes:
                scopes.pop()
            if all(scopes):
                statement_start = i + 1
        elif ch == ";" and at_namespace_scope:
            statement = code[statement_start:i]
            found = initializer_call(statement)
            if found:
                shown, call = found
                offset = statement_start + len(statement) - len(statement.lstrip())
                report(path, line(offset),
                       f"namespace-scope {shown} is initialised by {call}, which runs before main; "
                       "use a function-local static or a constexpr value")
            statement_start = i + 1
        i += 1


def is_binary(data):
    return b"\0" in data


def source_files(root, folder):
    """The text files of src/<folder> but its CMake lists, with their text."""
    for path in sorted((root / "src" / folder).rglob("*")):
        if not path.is_file() or path.name in CMAKE_NAMES or path.suffix == CMAKE_SUFFIX:
            continue
        data = path.read_bytes()
        if not is_binary(data):
            yield path, data.decode("utf-8", errors="replace")


def check_sources(root, folder, src_folders, table, report, macros):
    count = 0
    for path, text in source_files(root, folder):
        # Any text file may be included by a source: its includes count as the source's.
        count += 1
        check_includes(root, folder, path, text, src_folders, table, report)
        if path.suffix in CPP_SUFFIXES:
            check_static_initializers(path, text, report, macros)
    return count


# ---- CMake lists ----

CMAKE_TOKEN = re.compile(r'#\[(=*)\[.*?(?:\]\1\]|\Z)|#[^\n]*|"(?:[^"\\]|\\.)*(?:"|\Z)|\[(=*)\[.*?(?:\]\2\]|\Z)',
                         re.S)


def cmake_parts(text):
    """The code with comments blanked; the same with the insides of quoted and bracket arguments
    blanked too (where commands are looked for); and [(offset, text)] of those arguments."""
    strings, masked = [], []

    def replace(match):
        token = match.group()
        if token.startswith("#"):
            masked.append(blank(token))
            return blank(token)
        opener = re.match(r'"|\[=*\[', token).group()
        strings.append((match.start() + len(opener), token[len(opener):]))
        masked.append(opener + blank(token[len(opener):]))
        return token
    code = CMAKE_TOKEN.sub(replace, text)
    pieces = iter(masked)
    return code, CMAKE_TOKEN.sub(lambda _: next(pieces), text), strings


def calls(code, masked):
    """Yields (name, offset of the arguments, argument text) for each command call."""
    for match in re.finditer(r"(?m)^[ \t]*(\w+)[ \t]*\(", masked):
        depth, i = 1, match.end()
        while i < len(masked) and depth:
            depth += {"(": 1, ")": -1}.get(masked[i], 0)
            i += 1
        yield match.group(1).lower(), match.end(), code[match.end():i - 1]


def commands(code, masked):
    """Yields (name, offset, [(offset, argument)]) for each command call, a call made through
    cmake_language(CALL ...) or cmake_language(EVAL CODE ...) as the call it makes (the evaluated
    code's calls at the offset of cmake_language)."""
    for name, offset, args in calls(code, masked):
        parsed = list(arguments(args, offset))
        upper = [v.upper() for _, v in parsed]
        if name == "cmake_language" and "CALL" in upper[:4] and len(parsed) > upper.index("CALL") + 1:
            at = upper.index("CALL")
            yield parsed[at + 1][1].lower(), offset, parsed[at + 2:]
        elif name == "cmake_language" and upper[:2] == ["EVAL", "CODE"]:
            inner_code, inner_masked, _ = cmake_parts(" ".join(v for _, v in parsed[2:]))
            for inner, _, inner_args in commands(inner_code, inner_masked):
                yield inner, offset, [(offset, v) for _, v in inner_args]
        else:
            yield name, offset, parsed


def arguments(args, offset):
    """Yields (offset, argument) with quotes removed; a quoted argument keeps its spaces."""
    for match in re.finditer(r'"((?:[^"\\]|\\.)*)"|\[(=*)\[(.*?)\]\2\]|[^\s"()]+', args, re.S):
        value = match.group(1) if match.group(1) is not None else (
            match.group(3) if match.group(3) is not None else match.group())
        yield offset + match.start(), value


class PathScope:
    """The values of the variables a CMake list sets, as far as they name paths."""

    absolute_root = None

    def __init__(self, list_dir, source_dir, file, inherited=None):
        # An included list runs in its includer's scope: it sees the variables set before.
        self.values = dict(inherited or {})
        self.values.update({"CMAKE_CURRENT_LIST_DIR": list_dir, "CMAKE_CURRENT_SOURCE_DIR": source_dir,
                            "CMAKE_CURRENT_LIST_FILE": file})

    def included(self, argument):
        """The files include(argument) may load: a path, relative to the current source folder, or a
        module looked for in CMAKE_MODULE_PATH."""
        value = self.expand(argument)
        if "/" in value or value.endswith(CMAKE_SUFFIX):
            return [value if value.startswith(ROOT) else
                    posixpath.join(self.values["CMAKE_CURRENT_SOURCE_DIR"] or ROOT, value)]
        return [posixpath.join(folder if folder.startswith(ROOT) else
                               posixpath.join(self.values["CMAKE_CURRENT_SOURCE_DIR"] or ROOT, folder),
                               value + CMAKE_SUFFIX)
                for folder in (self.value("CMAKE_MODULE_PATH") or "").split(";") if folder]

    def value(self, name):
        if name in self.values:
            return self.values[name]
        if ROOT_VARIABLES.fullmatch(name) and name != "CMAKE_CURRENT_SOURCE_DIR":
            return ROOT
        return None

    def expand(self, text):
        # The source root written out, or named through another variable (${${NAME}_SOURCE_DIR}).
        text = text.replace(self.absolute_root, ROOT) if self.absolute_root else text
        text = re.sub(r"\$\{\$\{\w+\}_SOURCE_DIR\}", ROOT, text)
        for _ in range(8):
            changed = VARIABLE.sub(lambda m: self.value(m.group(1)) if self.value(m.group(1)) is not None
                                   else "\x00" + m.group(1) + "\x01", text)
            if changed == text:
                break
            text = changed
        return text.replace("\x00", "${").replace("\x01", "}")

    def assign(self, name, args):
        """Follows set(), list() and string() that add to a value, get_filename_component(),
        cmake_path() and file(REAL_PATH)."""
        values = [self.expand(v) for _, v in args]
        action = values[0].upper() if values else ""
        if name == "set" and len(values) >= 1:
            self.values[values[0]] = ";".join(values[1:])
        elif name == "list" and action in ("APPEND", "PREPEND", "INSERT") and len(values) >= 2:
            items = values[3:] if action == "INSERT" else values[2:]
            old = [self.value(values[1])] if self.value(values[1]) else []
            self.values[values[1]] = ";".join(items + old if action == "PREPEND" else old + items)
        elif name == "string" and action in ("APPEND", "PREPEND") and len(values) >= 2:
            old = self.value(values[1]) or ""
            added = "".join(values[2:])
            self.values[values[1]] = added + old if action == "PREPEND" else old + added
        elif name == "string" and action == "CONCAT" and len(values) >= 2:
            self.values[values[1]] = "".join(values[2:])
        elif name == "string" and action == "JOIN" and len(values) >= 3:
            self.values[values[2]] = values[1].join(values[3:])
        elif name == "get_filename_component" and len(values) >= 3:
            mode = values[2].upper()
            if mode in ("DIRECTORY", "PATH"):
                self.values[values[0]] = posixpath.dirname(values[1].rstrip("/"))
            elif mode in ("ABSOLUTE", "REALPATH"):
                self.values[values[0]] = posixpath.normpath(values[1])
        elif name == "cmake_path" and len(values) >= 2:
            action = values[0].upper()
            if action == "GET" and len(values) >= 4 and values[2].upper() == "PARENT_PATH":
                self.values[values[3]] = posixpath.dirname((self.value(values[1]) or "").rstrip("/"))
            elif action in ("SET", "CONVERT") and len(values) >= 3:
                self.values[values[1] if action == "SET" else values[-1]] = posixpath.normpath(
                    values[2] if action == "SET" else values[1])
            elif action == "APPEND" and len(values) >= 3:
                self.values[values[1]] = posixpath.join(self.value(values[1]) or "", *values[2:])
            elif action in ("NORMAL_PATH", "ABSOLUTE_PATH") and self.value(values[1]):
                self.values[values[1]] = posixpath.normpath(self.value(values[1]))
        elif name == "file" and len(values) >= 3 and values[0].upper() in ("REAL_PATH", "TO_CMAKE_PATH"):
            self.values[values[2]] = posixpath.normpath(values[1])


def assigned_variable(name, values):
    """The variable that set(), list() or string() changes, or None."""
    action = values[0].upper() if values else ""
    if name == "set" and values:
        return values[0]
    if name == "list" and action in ("APPEND", "PREPEND", "INSERT", "REMOVE_ITEM", "TRANSFORM") and len(values) > 1:
        return values[1]
    if name == "string" and action in ("APPEND", "PREPEND", "CONCAT", "REPLACE") and len(values) > 1:
        return values[1] if action != "REPLACE" else values[-1]
    if name == "string" and action == "JOIN" and len(values) > 2:
        return values[2]
    return None


LINK_PROPERTIES = {"LINK_FLAGS", "LINK_OPTIONS", "INTERFACE_LINK_OPTIONS", "STATIC_LIBRARY_OPTIONS"}


def check_link_options(path, line, name, values, report):
    """Reports a linker option of a command that makes the loader run a function before main."""
    joined = " ".join(values)
    variable = assigned_variable(name, values)
    linking = (name in LINK_COMMANDS or name == "add_link_options" or
               (variable is not None and EVERY_LINK_VARIABLE.fullmatch(variable) is not None) or
               any(v.upper() in LINK_PROPERTIES for v in values))
    found = list(STARTUP_LINK_OPTION.finditer(joined))
    if linking:
        found += list(DRIVER_ENTRY_OPTION.finditer(joined))
    for match in found:
        if match.group().startswith("-Xlinker"):
            shown = match.group()
        else:
            # The whole word it stands in, as written: "-Wl,-init,install".
            start = max(joined.rfind(c, 0, match.end()) for c in " ;\t\n") + 1
            ends = [i for i in (joined.find(c, match.end()) for c in " ;\t\n") if i >= 0]
            shown = joined[start:min(ends, default=len(joined))]
        report(path, line, f'"{shown}" makes the loader run a function before main; call it where the '
                           "program starts")


def modified_targets(name, values):
    """The targets a command changes."""
    upper = [v.upper() for v in values]
    if name.startswith("target_") or name == "add_dependencies":
        return values[:1]
    if name == "set_target_properties":
        return values[:upper.index("PROPERTIES")] if "PROPERTIES" in upper else values
    if name in ("set_property", "add_custom_command") and "TARGET" in upper:
        rest = values[upper.index("TARGET") + 1:]
        stops = {"PROPERTY", "APPEND", "APPEND_STRING", "PRE_BUILD", "PRE_LINK", "POST_BUILD"}
        return rest[:next((i for i, v in enumerate(rest) if v.upper() in stops), len(rest))]
    return []


def reached_folder(path):
    """The folder under src/ that an expanded path reaches, '*' for any of them, or None."""
    for piece in path.split(";"):
        if not piece.startswith(ROOT):
            continue
        normal = posixpath.normpath(piece)
        if not normal.startswith(ROOT + "/src/"):
            continue
        first = normal[len(ROOT + "/src/"):].split("/")[0]
        if re.search(r"[*?\[]|\$\{|\$<", first):
            return "*"
        if first:
            return first
    return None


def check_cmake_file(root, folder, path, text, src_folders, table, report, source_dir, inherited=None):
    """Checks one CMake list: of src/<folder> when `folder` is set, else outside src/. Returns what it
    defines, its libraries and the targets it adds sources to, and for each list it includes the
    candidate files with the variables set before it."""
    code, masked, strings = cmake_parts(text)
    rel = lambda p: ROOT + "/" + p.relative_to(root).as_posix() if p != root else ROOT
    scope = PathScope(rel(path.parent), rel(source_dir), rel(path), inherited)
    defined, libraries, included, extended = set(), [], [], []
    own = f"quorvine_{folder}" if folder else None
    for name, offset, parsed in commands(code, masked):
        scope.assign(name, parsed)
        first = scope.expand(parsed[0][1]) if parsed else ""
        check_link_options(path, line_of(code, offset), name, [scope.expand(v) for _, v in parsed], report)
        variable = assigned_variable(name, [scope.expand(v) for _, v in parsed])
        if variable and INCLUDED_BY_VARIABLE.fullmatch(variable):
            for value in (scope.value(variable) or "").split(";"):
                if value:
                    included.append((scope.included(value), dict(scope.values)))
        every_link = name == "add_link_options" or (variable and EVERY_LINK_VARIABLE.fullmatch(variable))
        if not folder and every_link:
            # Outside src/ these reach the libraries of src/ too.
            for at, raw in parsed[0 if name == "add_link_options" else 1:]:
                for token in QUORVINE_TOKEN.finditer(scope.expand(raw)):
                    if token.group(1) in src_folders:
                        shown = name if name == "add_link_options" else variable
                        report(path, line_of(code, at), f"{shown} names quorvine_{token.group(1)}, which links it "
                                                        "into every executable and module; link each target as "
                                                        "its folder allows")
        if name in ("add_library", "add_executable", "add_custom_target"):
            defined.add(first)
            if name == "add_library":
                libraries.append((line_of(code, offset), first))
        if name == "include" and parsed:
            included.append((scope.included(parsed[0][1]), dict(scope.values)))
        for at, raw in parsed:
            value = scope.expand(raw)
            line = line_of(code, at)
            reached = reached_folder(value if value.startswith(ROOT) else posixpath.join(scope.values[
                "CMAKE_CURRENT_SOURCE_DIR"], value))
            if folder:
                if re.search(r"(?:^|/)\.\.(?:/|$|;)", raw):
                    report(path, line, f'"{raw}" reaches another folder\'s files; src/{folder} builds only its own')
                elif reached and reached != folder and (reached in src_folders or reached == "*"):
                    report(path, line, f'"{raw}" reaches another folder\'s files; src/{folder} builds only its own')
                elif "$<TARGET_OBJECTS:" in value or "$<TARGET_PROPERTY:" in value:
                    report(path, line, f'"{raw}" reaches another folder\'s files; src/{folder} builds only its own')
            elif reached in src_folders and name != "add_subdirectory":
                report(path, line, f'"{raw}" names the files of src/{reached} outside it; '
                                   f"only src/{reached} builds them")
            for token in QUORVINE_TOKEN.finditer(value if folder else ""):
                used = token.group(1)
                if used not in src_folders:
                    continue
                if used != folder and used not in table[folder][1]:
                    verb = "links" if name in LINK_COMMANDS else "names"
                    report(path, line, f"{verb} quorvine_{used} but {allowed_text(folder, table)}")
        if not folder and name == "link_libraries":
            # Outside src/ it links every target defined below it, src/'s libraries among them.
            for at, raw in parsed:
                for token in QUORVINE_TOKEN.finditer(scope.expand(raw)):
                    if token.group(1) in src_folders:
                        report(path, line_of(code, at), f"link_libraries(quorvine_{token.group(1)}) "
                                                        "links every library added after it, src/'s own "
                                                        "included; link each target as its folder allows")
        if not folder:
            for target in modified_targets(name, [scope.expand(v) for _, v in parsed]):
                used = target[len("quorvine_"):] if target.startswith("quorvine_") else None
                if used in src_folders:
                    report(path, line_of(code, offset), f"{name}({target}) outside src/{used}; "
                                                        f"only src/{used} builds {target}")
        if name == "target_sources" and parsed:
            extended.append((line_of(code, offset), first))
    # A source the list generates is compiled into the folder's library: its includes count.
    if folder:
        for at, token in strings:
            for match in GENERATED_INCLUDE.finditer(token):
                line = line_of(code, at + match.start())
                check_includes(root, folder, path, "\n" * (line - 1) + match.group().lstrip("\n"),
                               src_folders, table, report, generated=True)
    return defined, libraries, extended, included


def included_file(root, candidates):
    """The first of an include's candidate files that exists in the tree, or None."""
    for value in candidates:
        target = to_path(root, posixpath.normpath(value))
        if target and target.is_file():
            return target
    return None


def to_path(root, value):
    return root / value[len(ROOT) + 1:] if value.startswith(ROOT + "/") else None


def check_cmake(root, folder, src_folders, table, report):
    base = root / "src" / folder
    files = sorted(p for p in base.rglob("*") if p.is_file()
                   and (p.name in CMAKE_NAMES or p.suffix == CMAKE_SUFFIX))
    defined, libraries, extended, seen = set(), [], [], set()
    queue = [(p, p.parent if p.name in CMAKE_NAMES else base, None) for p in files]
    # Lists included from outside src/ (catalogs, the page) build into this folder's library.
    while queue:
        path, source_dir, inherited = queue.pop(0)
        if path in seen:
            continue
        seen.add(path)
        text = path.read_text(encoding="utf-8", errors="replace")
        names, libs, sources, included = check_cmake_file(root, folder, path, text, src_folders, table, report,
                                                          source_dir, inherited)
        defined |= names
        libraries += [(path, line, name) for line, name in libs]
        extended += [(path, line, name) for line, name in sources]
        for candidates, values in included:
            target = included_file(root, candidates)
            if target and not target.is_relative_to(root / "src"):
                queue.append((target, source_dir, values))
    if not files:
        return 0, seen
    for path, number, name in extended:
        if name not in defined:
            report(path, number, f"target_sources({name}) adds files to a target src/{folder} does not define")
    own = f"quorvine_{folder}"
    if own not in [name for _, _, name in libraries]:
        report(files[0], None, f"defines no add_library({own})")
    for path, number, name in libraries:
        if name != own:
            report(path, number, f"add_library({name}) is a second library; src/{folder} builds only {own}")
    return len(seen), seen


def check_outside(root, src_folders, table, report, inside):
    """The top-level list and every list it adds or includes outside src/."""
    start = root / "CMakeLists.txt"
    if not start.is_file():
        return 0
    queue, seen = [(start, root, None)], set(inside)
    count = 0
    while queue:
        path, source_dir, inherited = queue.pop(0)
        if path in seen or path.is_relative_to(root / "src"):
            continue
        seen.add(path)
        count += 1
        text = path.read_text(encoding="utf-8", errors="replace")
        _, _, _, included = check_cmake_file(root, None, path, text, src_folders, table, report, source_dir,
                                             inherited)
        code, masked, _ = cmake_parts(text)
        scope = PathScope(ROOT + "/" + path.parent.relative_to(root).as_posix(), "", "")
        for name, offset, parsed in commands(code, masked):
            scope.assign(name, parsed)
            if name == "add_subdirectory" and parsed:
                value = scope.expand(parsed[0][1])
                target = to_path(root, posixpath.normpath(value)) if value.startswith(ROOT) \
                    else (path.parent / value).resolve()
                if target and (target / "CMakeLists.txt").is_file():
                    queue.append((target / "CMakeLists.txt", target, None))
        for candidates, values in included:
            target = included_file(root, candidates)
            if target:
                queue.append((target, source_dir, values))
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parents[2])
    root = parser.parse_args().root.resolve()
    PathScope.absolute_root = root.as_posix()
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
    violations = set()

    def report(path, number, message):
        name = path.relative_to(root).as_posix()
        where = f"{name}:{number}" if number else name
        violations.add((name, number or 0, f"{where}: {message}"))

    # A macro defined in one folder may be used in any that includes it.
    macros = {}
    for folder in src_folders:
        for path, text in source_files(root, folder):
            if path.suffix in CPP_SUFFIXES:
                macros.update(macro_definitions(text))
    checked, inside = 0, set()
    for folder in src_folders:
        if folder not in table:
            # Without a row there is nothing to check its files against.
            report(root / "src" / folder, None, f"folder src/{folder} has no row in the README's layer table")
            continue
        checked += check_sources(root, folder, src_folders, table, report, macros)
        count, seen = check_cmake(root, folder, src_folders, table, report)
        checked += count
        inside |= seen
    checked += check_outside(root, src_folders, table, report, inside)
    for _, _, line in sorted(violations):
        print(line)
    if violations:
        print(f"layers: {checked} files checked, {len(violations)} violations", file=sys.stderr)
        return 1
    print(f"layers: {checked} files checked, no violations")
    return 0


if __name__ == "__main__":
    sys.exit(main())
