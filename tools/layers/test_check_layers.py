"""Runs check_layers.py against small trees built in a temporary folder."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().with_name("check_layers.py")

ROWS = """\
| `base` | 0 | text | — |
| `store` | 1 | records | base |
| `nodes` | 1 | node names | base |
"""


def readme(rows=ROWS):
    return ("# Project\n\n## Architecture\n\n<!-- layers:begin -->\n"
            "| folder | layer | owns | may use |\n|---|---|---|---|\n" + rows + "<!-- layers:end -->\n")


def cmake(folder, links=""):
    return (f"add_library(quorvine_{folder} {folder}.cpp)\n"
            f"target_link_libraries(quorvine_{folder}\n  PUBLIC {links}\n  PRIVATE quorvine_warnings)\n")


# The clean tree also holds the forms the check must leave alone.
CLEAN = {
    "README.md": readme(),
    "CMakeLists.txt": "project(Quorvine)\nadd_subdirectory(src/base)\nadd_subdirectory(src/store)\n"
                      "add_subdirectory(src/nodes)\nadd_subdirectory(apps)\n",
    "apps/CMakeLists.txt": "add_executable(app main.cpp)\ntarget_link_libraries(app PRIVATE quorvine_store)\n"
                           "target_include_directories(app PRIVATE ${PROJECT_SOURCE_DIR}/src)\ninclude(CTest)\n",
    "src/base/base.hpp": '#pragma once\n#include <string>\n#include "base_detail.hpp"\n'
                         '#include "vendor/json.hpp"\n#include "detail/inner.hpp"\n',
    "src/base/detail/inner.hpp": '#pragma once\n#include "../base.hpp"\n',
    "src/base/base.cpp": '#include "base/base.hpp"\n  // #include "store/record.hpp"\n'
                         '/* an old include:\n#include "store/record.hpp"\n*/\n'
                         'const char* kText = R"(\n#include <store/record.hpp>\n)";\n'
                         "constexpr int kCount = count(1'000);\nconst int kPlain = 3;\n"
                         "const char* const kName = \"x\";\nconstexpr Table kTable{1, \"a\"};\n"
                         "int helper(int x = make());\nstd::string name(const Item& item);\n"
                         "int fetch(const Source& source, const Each& after = {},\n"
                         "          const Net& network = {}, const std::function<bool()>& stop = {});\n"
                         "int answer() {\n  static const int kOnce = compute();\n  return kOnce;\n}\n"
                         "const auto kLater = [] { return run(); };\n"
                         "const auto kCounted = [n = 1, m{2}, &c = kCount] { return run(n + m + c); };\n"
                         "template <typename T = decltype(make())> int pick();\n"
                         "template <typename T>\nconcept Named = requires { name(T{}); };\n"
                         'extern "C" {\nconst int kC = 1;\n}\nstruct Point {\n  int x = f();\n};\n'
                         "bool operator==(const Point&, const Point&) = default;\n"
                         "const bool kReady(true);\nWidget make_widget(Config config);\n"
                         "std::map<int, int> lookup(const std::map<int, int>& from, ...);\n"
                         "void watch(void (*done)(int), std::function<void()> then);\n"
                         "constinit std::atomic<bool> g_flag{false};\nconst char* g_name;\n"
                         "std::size_t g_count;\nunsigned long g_total[4];\n"
                         "thread_local std::optional<Time> g_deadline;\n"
                         'const std::string_view kLabel = "x";\nconst std::chrono::seconds kWait{5};\n'
                         "constinit const Limits kLimits{};\nconst Limits* const kNoLimits = nullptr;\n"
                         "#define DECLARE(name) int name()\nDECLARE(value);\n"
                         "// placed in .init_array once\n"
                         "#define LONG_VALUE \\\n  1\n"
                         '// a comment continued \\\n#include "store/record.hpp"\n'
                         "__attribute__((unused)) static int helper_unused();\n"
                         "alignas(16) static unsigned char g_buffer[64];\n__attribute__((weak)) int g_weak;\n"
                         'extern const Installer kDeclared;\nextern "C" int c_entry(int);\n'
                         "Installer* g_none = nullptr;\nvoid* operator new(std::size_t size);\n"
                         "const auto kMake = [] { return new Item; };\nalignas(64) constinit Installer g_aligned{};\n"
                         "constexpr auto kCopied = [x = kMax, y{kMin}] { return x + y; };\n"
                         "constexpr auto kPicked = [x = (kMax), y = kArr[0], z = *kP] { return x + y + z; };\n"
                         "constinit auto kChosen = [x = c ? kA : kB, y = static_cast<const T&>(kA)] { return x; };\n"
                         "auto kSized = [n = sizeof(kTable) + 2, p = &kTable, s = u8\"x\", t = 1.5e-3f] { return n; };\n"
                         "auto kBound = [&table = kTable, n = 4, on = true] { return table.size() + n; };\n"
                         "decltype(auto) kAuto = 1;\nint g_count_asm __asm__(\"count\");\n"
                         "struct Counter {\n  static inline constexpr int kMax = 3;\n  static const int kMin = 1;\n"
                         "  static inline int g_plain = 0;\n  static int total();\n"
                         "  void run() { static Installer once; }\n  Installer member;\n};\n",
    "src/base/CMakeLists.txt": cmake("base") + "# target_link_libraries(quorvine_base quorvine_store)\n"
                               "#[[ the old link:\ntarget_link_libraries(quorvine_base quorvine_store) ]]\n"
                               "target_include_directories(quorvine_base PUBLIC ${PROJECT_SOURCE_DIR}/src)\n"
                               "include(${PROJECT_SOURCE_DIR}/cmake/generate.cmake)\n",
    "cmake/generate.cmake": 'file(WRITE ${OUT} "#include <string>\n#include \\"base/base.hpp\\"\n")\n'
                            "target_sources(quorvine_base PRIVATE ${OUT})\n"
                            "add_link_options(-Wl,--as-needed -Wl,-z,now)\n"
                            'set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")\n',
    "src/store/record.hpp": '#pragma once\n#include "base/base.hpp"\n#include <base/base.hpp>\n',
    "src/store/detail/store.cpp": '#include "store/record.hpp"\n',
    "src/store/CMakeLists.txt": cmake("store", "quorvine_base quorvine_vendor"),
    "src/nodes/node.hpp": '#pragma once\n#include "base/base.hpp"\n',
    "src/nodes/regions.json": '{"#include": "store/record.hpp"}\n',
    "src/nodes/CMakeLists.txt": cmake("nodes", "quorvine_base")
                                + "include(${CMAKE_CURRENT_LIST_DIR}/extra.cmake)\n"
                                + "get_filename_component(HERE ${CMAKE_CURRENT_SOURCE_DIR} ABSOLUTE)\n"
                                + "target_sources(quorvine_nodes PRIVATE ${HERE}/more.cpp)\n",
    "src/nodes/extra.cmake": "target_sources(quorvine_nodes PRIVATE extra.cpp)\n",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**CLEAN, **files}.items():
            if text is None:
                continue
            path = Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text.replace("<root>", str(Path(root).resolve())), encoding="utf-8")
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, output = run({})
        self.assertEqual(code, 0, output)
        self.assertEqual(output.strip(), "layers: 14 files checked, no violations")

    def test_violations_are_reported_with_place_and_rule(self):
        base_cpp = CLEAN["src/base/base.cpp"]
        base_lines = base_cpp.count("\n")
        cases = [
            ("upward include",
             {"src/base/base.hpp": '#pragma once\n\n#include "store/record.hpp"\n'},
             'src/base/base.hpp:3: includes "store/record.hpp" but base may use no other folder'),
            ("include in angle brackets",
             {"src/base/base.hpp": "#pragma once\n#  include <store/record.hpp>\n"},
             "src/base/base.hpp:2: includes <store/record.hpp> but base may use no other folder"),
            ("relative include out of the folder",
             {"src/base/detail/inner.hpp": '#pragma once\n#include "../../store/record.hpp"\n'},
             'src/base/detail/inner.hpp:2: includes "../../store/record.hpp" but base may use no other'),
            ("relative include beside the file",
             {"src/nodes/node.hpp": '#include "../store/record.hpp"\n'},
             'src/nodes/node.hpp:1: includes "../store/record.hpp" but nodes may use only base'),
            ("include in a .ipp file",
             {"src/base/table.ipp": '// inline parts\n#include "store/record.hpp"\n'},
             'src/base/table.ipp:2: includes "store/record.hpp" but base may use no other folder'),
            ("include in an .inc file after a block comment",
             {"src/base/rows.inc": '/* rows */ #include "x"\n/*\n*/\n#include "nodes/node.hpp"\n'},
             'src/base/rows.inc:4: includes "nodes/node.hpp" but base may use no other folder'),
            ("same layer, not in may use",
             {"src/nodes/node.hpp": '#include "base/base.hpp"\n#include "store/record.hpp"\n'},
             'src/nodes/node.hpp:2: includes "store/record.hpp" but nodes may use only base'),
            ("include from a nested file",
             {"src/store/detail/store.cpp": '#include "nodes/node.hpp"\n'},
             'src/store/detail/store.cpp:1: includes "nodes/node.hpp" but store may use only base'),
            ("include in a source a list generates",
             {"src/base/CMakeLists.txt": cmake("base")
              + 'file(WRITE ${OUT} "// generated\n#include \\"store/record.hpp\\"\n")\n'},
             'src/base/CMakeLists.txt:6: includes "store/record.hpp" in the source it generates but base'),
            ("src folder without a row",
             {"src/extra/extra.hpp": "#pragma once\n"},
             "src/extra: folder src/extra has no row in the README's layer table"),
            ("compiles another folder's file",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base")
              + "target_sources(quorvine_store PRIVATE ${PROJECT_SOURCE_DIR}/src/nodes/x.cpp)\n"},
             'src/store/CMakeLists.txt:5: "${PROJECT_SOURCE_DIR}/src/nodes/x.cpp" reaches another folder\'s files'),
            ("source root under the project's name",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base")
              + 'target_sources(quorvine_store PRIVATE "${Quorvine_SOURCE_DIR}/src/nodes/x.cpp")\n'},
             'src/store/CMakeLists.txt:5: "${Quorvine_SOURCE_DIR}/src/nodes/x.cpp" reaches another'),
            ("source root as the home directory",
             {"src/store/CMakeLists.txt": "add_library(quorvine_store\n  a.cpp\n"
                                          "  ${CMAKE_HOME_DIRECTORY}/src/nodes/x.cpp)\n"},
             'src/store/CMakeLists.txt:3: "${CMAKE_HOME_DIRECTORY}/src/nodes/x.cpp" reaches another'),
            ("every folder through a wildcard",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base")
              + "file(GLOB_RECURSE ALL ${CMAKE_SOURCE_DIR}/src/*.cpp)\n"},
             'src/store/CMakeLists.txt:5: "${CMAKE_SOURCE_DIR}/src/*.cpp" reaches another folder\'s files'),
            ("parent folder from get_filename_component",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base")
              + "get_filename_component(SRC ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)\n"
              + "target_sources(quorvine_store PRIVATE ${SRC}/nodes/x.cpp)\n"},
             'src/store/CMakeLists.txt:6: "${SRC}/nodes/x.cpp" reaches another folder\'s files'),
            ("parent folder from cmake_path, through a second variable",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base")
              + "cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH SRC)\nset(NODES ${SRC}/nodes)\n"
              + "target_sources(quorvine_store PRIVATE\n  ${NODES}/x.cpp)\n"},
             'src/store/CMakeLists.txt:8: "${NODES}/x.cpp" reaches another folder\'s files'),
            ("source root written out",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base")
              + "target_sources(quorvine_store PRIVATE <root>/src/nodes/x.cpp)\n"},
             '/src/nodes/x.cpp" reaches another folder\'s files'),
            ("parent of the current folder",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base")
              + "target_include_directories(quorvine_store PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)\n"},
             'src/store/CMakeLists.txt:5: "${CMAKE_CURRENT_SOURCE_DIR}/.." reaches another folder\'s files'),
            ("relative path out of the folder",
             {"src/store/CMakeLists.txt": "add_library(quorvine_store ../nodes/x.cpp)\n"},
             'src/store/CMakeLists.txt:1: "../nodes/x.cpp" reaches another folder\'s files'),
            ("another folder's objects",
             {"src/nodes/extra.cmake": "target_sources(quorvine_nodes PRIVATE $<TARGET_OBJECTS:quorvine_base>)\n"},
             'src/nodes/extra.cmake:1: "$<TARGET_OBJECTS:quorvine_base>" reaches another folder\'s files'),
            ("adds sources to another folder's target",
             {"src/nodes/extra.cmake": "target_sources(quorvine_store PRIVATE node.cpp)\n"},
             "src/nodes/extra.cmake:1: target_sources(quorvine_store) adds files to a target"),
            ("links a higher folder, call spanning lines",
             {"src/base/CMakeLists.txt": cmake("base", "quorvine_store")},
             "src/base/CMakeLists.txt:3: links quorvine_store but base may use no other folder"),
            ("links a same-layer folder it may not use, below a bracket comment",
             {"src/nodes/CMakeLists.txt": "#[[ nodes used to\nlink the store ]]\n"
                                          + cmake("nodes", "quorvine_base\n  quorvine_store")},
             "src/nodes/CMakeLists.txt:6: links quorvine_store but nodes may use only base"),
            ("links for the whole directory",
             {"src/nodes/CMakeLists.txt": "link_libraries(quorvine_store)\n" + cmake("nodes", "quorvine_base")},
             "src/nodes/CMakeLists.txt:1: links quorvine_store but nodes may use only base"),
            ("links through a variable",
             {"src/nodes/CMakeLists.txt": 'set(PREFIX "quorvine_")\n'
                                          + cmake("nodes", "quorvine_base ${PREFIX}store")},
             "src/nodes/CMakeLists.txt:4: links quorvine_store but nodes may use only base"),
            ("links in a list it includes from outside src",
             {"cmake/generate.cmake": "target_link_libraries(quorvine_base PRIVATE quorvine_nodes)\n"},
             "cmake/generate.cmake:1: links quorvine_nodes but base may use no other folder"),
            ("depends on a folder it may not use",
             {"src/base/extra.cmake": "add_dependencies(quorvine_base quorvine_store)\n"},
             "src/base/extra.cmake:1: names quorvine_store but base may use no other folder"),
            ("links written in the top-level list",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"]
              + "target_link_libraries(quorvine_base PUBLIC quorvine_store)\n"},
             "CMakeLists.txt:6: target_link_libraries(quorvine_base) outside src/base; "
             "only src/base builds quorvine_base"),
            ("sources added in the top-level list",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"]
              + "target_sources(quorvine_store PRIVATE src/nodes/x.cpp)\n"},
             "CMakeLists.txt:6: target_sources(quorvine_store) outside src/store"),
            ("another folder's files in a list outside src",
             {"apps/CMakeLists.txt": "add_executable(app ${PROJECT_SOURCE_DIR}/src/store/record.cpp)\n"},
             'apps/CMakeLists.txt:1: "${PROJECT_SOURCE_DIR}/src/store/record.cpp" names the files of '
             "src/store outside it"),
            ("second library in a folder",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base") + "add_library(quorvine_more more.cpp)\n"},
             "src/store/CMakeLists.txt:5: add_library(quorvine_more) is a second library"),
            ("library named after another folder",
             {"src/store/CMakeLists.txt": "add_library(quorvine_records record.cpp)\n"},
             "src/store/CMakeLists.txt: defines no add_library(quorvine_store)"),
            ("static installer",
             {"src/nodes/node.cpp": "namespace quorvine {\nnamespace {\n\n"
                                    "static const bool kInstalled = register_step();\n}\n}\n"},
             "src/nodes/node.cpp:4: namespace-scope kInstalled is initialised by register_step(...), "
             "which runs before main"),
            ("lambda called at start-up",
             {"src/base/base.cpp": base_cpp + "const auto kTable =\n    [] { return build(); }();\n"},
             f"src/base/base.cpp:{base_lines + 1}: namespace-scope kTable is initialised by lambda(...)"),
            ("object built by its constructor",
             {"src/base/base.cpp": base_cpp + 'Registrar registrar("step", &run);\n'},
             f"src/base/base.cpp:{base_lines + 1}: namespace-scope registrar is initialised by registrar(...)"),
            ("brace-initialised from a call, in a header",
             {"src/store/record.hpp": "#pragma once\ninline const std::string kHome{home_folder()};\n"},
             "src/store/record.hpp:2: namespace-scope kHome is initialised by home_folder(...)"),
            ("thread-local from a call, in an .inc file",
             {"src/base/rows.inc": "thread_local Cache g_cache = Cache::make(4);\n"},
             "src/base/rows.inc:1: namespace-scope g_cache is initialised by Cache::make(...)"),
            ("call read as a declaration's parameters",
             {"src/nodes/node.cpp": "namespace quorvine {\nconst bool kStepInstalled(register_step());\n}\n"},
             "src/nodes/node.cpp:2: namespace-scope kStepInstalled is initialised by register_step(...)"),
            ("installer object built by its default constructor",
             {"src/nodes/node.cpp": "namespace quorvine {\nnamespace {\nInstaller installer;\n}\n}\n"},
             "src/nodes/node.cpp:3: namespace-scope installer is initialised by Installer(...)"),
            ("installer object built from a value",
             {"src/nodes/node.cpp": "namespace quorvine {\nstatic Installer installer{3};\n}\n"},
             "src/nodes/node.cpp:2: namespace-scope installer is initialised by Installer(...)"),
            ("constructor attribute",
             {"src/nodes/node.cpp": "namespace quorvine {\n\n__attribute__((used, constructor(101))) "
                                    "void install() { register_step(); }\n}\n"},
             "src/nodes/node.cpp:3: a constructor attribute runs the function before main"),
            ("constructor attribute in the standard spelling",
             {"src/nodes/node.cpp": "[[gnu::constructor]] static void install() { register_step(); }\n"},
             "src/nodes/node.cpp:1: a constructor attribute runs the function before main"),
            ("computed include",
             {"src/base/base.hpp": '#pragma once\n#define STORE "store/record.hpp"\n#include STORE\n'},
             "src/base/base.hpp:3: #include STORE names no header itself"),
            ("include continued on the next line",
             {"src/base/base.hpp": '#pragma once\n#define ONE \\\n  1\n#include \\\n  "store/record.hpp"\n'},
             'src/base/base.hpp:4: includes "store/record.hpp" but base may use no other folder'),
            ("links for every target in the top-level list",
             {"CMakeLists.txt": "project(Quorvine)\nlink_libraries(quorvine_store)\n"
                                + CLEAN["CMakeLists.txt"].split("\n", 1)[1]},
             "CMakeLists.txt:2: link_libraries(quorvine_store) links every library added after it"),
            ("constant installer built by its default constructor",
             {"src/nodes/node.cpp": "namespace quorvine {\nconst Installer installer;\n}\n"},
             "src/nodes/node.cpp:2: namespace-scope installer is initialised by Installer(...)"),
            ("constant installer built from a value",
             {"src/nodes/node.cpp": "namespace quorvine {\nconst Installer installer{3};\n}\n"},
             "src/nodes/node.cpp:2: namespace-scope installer is initialised by Installer(...)"),
            ("installer defined with its class",
             {"src/nodes/node.cpp": "struct Installer {\n  Installer() { register_step(); }\n} installer;\n"},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by Installer(...)"),
            ("two installers in one declaration",
             {"src/nodes/node.cpp": "Installer first, second;\n"},
             "src/nodes/node.cpp:1: namespace-scope first is initialised by Installer(...)"),
            ("a call in the second declarator",
             {"src/nodes/node.cpp": "int kPlain = 1, *kNone = nullptr, kLater = start();\n"},
             "src/nodes/node.cpp:1: namespace-scope kLater is initialised by start(...)"),
            ("installer of a class template",
             {"src/nodes/node.cpp": "Holder<int> installer;\n"},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by Holder(...)"),
            ("installer made by a macro of the same file",
             {"src/nodes/node.cpp": "#define INSTALL(name) static Installer name{#name}\n\nINSTALL(installer);\n"},
             "src/nodes/node.cpp:3: namespace-scope installer is initialised by Installer(...)"),
            ("installer made by a macro of another folder's header",
             {"src/base/base.hpp": CLEAN["src/base/base.hpp"] + "#define QV_INSTALL(step) Installer step##_installer\n",
              "src/nodes/node.cpp": '#include "base/base.hpp"\nQV_INSTALL(routes);\n'},
             "src/nodes/node.cpp:2: namespace-scope routes_installer is initialised by Installer(...)"),
            ("constant reference to a temporary",
             {"src/nodes/node.cpp": "const Installer& r = Installer{};\n"},
             "src/nodes/node.cpp:1: namespace-scope r is initialised by Installer{...}"),
            ("constructor attribute after another in the list",
             {"src/nodes/node.cpp": "[[gnu::used, gnu::constructor]] static void install() { register_step(); }\n"},
             "src/nodes/node.cpp:1: a constructor attribute runs the function before main"),
            ("pointer placed in the start-up table",
             {"src/nodes/node.cpp": "static void install() { register_step(); }\n"
                                    '[[gnu::used, gnu::section(".init_array")]] static void (*const kRun)() = &install;\n'},
             'src/nodes/node.cpp:2: ".init_array" places a function in the loader\'s start-up table'),
            ("start-up table named in an asm block",
             {"src/nodes/node.cpp": 'asm(".pushsection .init_array, \\"aw\\"\\n.quad install\\n.popsection");\n'},
             "src/nodes/node.cpp:1: \".pushsection .init_array"),
            ("links for every target through a list it appends to",
             {"CMakeLists.txt": "project(Quorvine)\nlist(APPEND v quorvine_base)\nlist(APPEND v quorvine_store)\n"
                                "link_libraries(${v})\n" + CLEAN["CMakeLists.txt"].split("\n", 1)[1]},
             "CMakeLists.txt:4: link_libraries(quorvine_store) links every library added after it"),
            ("links for every target through a string it appends to",
             {"CMakeLists.txt": "project(Quorvine)\nstring(APPEND v quorvine_)\nstring(APPEND v store)\n"
                                "link_libraries(${v})\n" + CLEAN["CMakeLists.txt"].split("\n", 1)[1]},
             "CMakeLists.txt:4: link_libraries(quorvine_store) links every library added after it"),
            ("links for every target in a list included by its path",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"] + "set(LINKED quorvine_store)\ninclude(cmake/links.cmake)\n",
              "cmake/links.cmake": "\nlink_libraries(${LINKED})\n"},
             "cmake/links.cmake:2: link_libraries(quorvine_store) links every library added after it"),
            ("links for every target in a module found on the module path",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"]
              + "list(APPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/cmake)\ninclude(Links)\n",
              "cmake/Links.cmake": "link_libraries(quorvine_nodes)\n"},
             "cmake/Links.cmake:1: link_libraries(quorvine_nodes) links every library added after it"),
            ("links for every target through cmake_language",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"] + "cmake_language(CALL link_libraries quorvine_store)\n"},
             "CMakeLists.txt:6: link_libraries(quorvine_store) links every library added after it"),
            ("links for every target in code cmake_language evaluates",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"]
              + 'cmake_language(EVAL CODE "link_libraries(quorvine_store)")\n'},
             "CMakeLists.txt:6: link_libraries(quorvine_store) links every library added after it"),
            ("object with a priority attribute",
             {"src/nodes/node.cpp": "namespace quorvine {\n"
                                    "__attribute__((init_priority(200))) Installer installer;\n}\n"},
             "src/nodes/node.cpp:2: namespace-scope installer is initialised by Installer(...)"),
            ("object with an unused attribute",
             {"src/nodes/node.cpp": "__attribute__((unused)) static Installer installer;\n"},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by Installer(...)"),
            ("aligned object",
             {"src/nodes/node.cpp": "alignas(16) Installer installer;\n"},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by Installer(...)"),
            ("attributes after the name",
             {"src/nodes/node.cpp": "Installer installer alignas(64) __attribute__((init_priority(101)));\n"},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by Installer(...)"),
            ("object with an assembler name",
             {"src/nodes/node.cpp": 'Installer installer __asm__("installer_v2");\n'},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by Installer(...)"),
            ("object made by new",
             {"src/nodes/node.cpp": "namespace quorvine {\nInstaller* installer = new Installer;\n}\n"},
             "src/nodes/node.cpp:2: namespace-scope installer is initialised by new Installer, which runs before main"),
            ("object made by new, initialised directly",
             {"src/nodes/node.cpp": "Installer* const installer(::new Installer);\n"},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by new Installer"),
            ("reference to an object made by new",
             {"src/nodes/node.cpp": "Installer& installer = *new Installer{3};\n"},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by new Installer"),
            ("extern definition from a call",
             {"src/nodes/node.cpp": 'extern "C" const int kStarted = start();\n'},
             "src/nodes/node.cpp:1: namespace-scope kStarted is initialised by start(...)"),
            ("extern definition of an object",
             {"src/nodes/node.cpp": "extern const Installer installer{};\n"},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by Installer(...)"),
            ("object of a type named by decltype",
             {"src/nodes/node.cpp": "decltype(make_installer()) installer;\n"},
             "src/nodes/node.cpp:1: namespace-scope installer is initialised by decltype(...)"),
            ("object in a linkage block",
             {"src/nodes/node.cpp": 'extern "C" {\nint kPlain = 1;\nInstaller installer;\n}\n'},
             "src/nodes/node.cpp:3: namespace-scope installer is initialised by Installer(...)"),
            ("static inline member",
             {"src/nodes/node.cpp": "struct Holder {\n  int count() const { return 1; }\n\n public:\n"
                                    "  inline static Installer installer;\n};\n"},
             "src/nodes/node.cpp:5: static member installer is initialised by Installer(...)"),
            ("static inline member from a call, in a nested class",
             {"src/nodes/node.cpp": "class Outer {\n  struct Inner {\n"
                                    "    static inline const int kStep = register_step();\n  };\n};\n"},
             "src/nodes/node.cpp:3: static member kStep is initialised by register_step(...)"),
            ("start-up table named by joined literals",
             {"src/nodes/node.cpp": "static void install() { register_step(); }\n"
                                    '[[gnu::section(".init" "_array")]] static void (*const kRun)() = &install;\n'},
             'src/nodes/node.cpp:2: ".init_array" places a function in the loader\'s start-up table'),
            ("constructor attribute named by a macro",
             {"src/nodes/node.cpp": "#define QV_FIRST constructor\n\n"
                                    "__attribute__((QV_FIRST)) static void install() { register_step(); }\n"},
             "src/nodes/node.cpp:3: a constructor attribute runs the function before main"),
            ("libraries for every link in the top-level list",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"] + 'set(CMAKE_CXX_STANDARD_LIBRARIES "-lquorvine_store")\n'},
             "CMakeLists.txt:6: CMAKE_CXX_STANDARD_LIBRARIES names quorvine_store, which links it into every "
             "executable and module"),
            ("libraries for every link appended to in an included list",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"] + "include(cmake/links.cmake)\n",
              "cmake/links.cmake": "\nstring(APPEND CMAKE_CXX_STANDARD_LIBRARIES_INIT \" quorvine_nodes\")\n"},
             "cmake/links.cmake:2: CMAKE_CXX_STANDARD_LIBRARIES_INIT names quorvine_nodes"),
            ("a function run before main by a linker option for every link",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"] + 'set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,-init,install")\n'},
             'CMakeLists.txt:6: "-Wl,-init,install" makes the loader run a function before main'),
            ("a function run before main by a folder's link option",
             {"src/nodes/extra.cmake": "target_link_options(quorvine_nodes INTERFACE \"LINKER:-init=install\")\n"},
             'src/nodes/extra.cmake:1: "LINKER:-init=install" makes the loader run a function before main'),
            ("an entry point in the link options of a list outside src",
             {"apps/CMakeLists.txt": CLEAN["apps/CMakeLists.txt"] + "add_link_options(-Wl,--entry=install)\n"},
             'apps/CMakeLists.txt:5: "-Wl,--entry=install" makes the loader run a function before main'),
            ("a start-up option in two linker arguments",
             {"CMakeLists.txt": CLEAN["CMakeLists.txt"]
              + 'string(APPEND CMAKE_EXE_LINKER_FLAGS " -Xlinker -init -Xlinker install")\n'},
             'CMakeLists.txt:6: "-Xlinker -init" makes the loader run a function before main'),
            ("links for every target in a list included at project()",
             {"CMakeLists.txt": "set(CMAKE_PROJECT_INCLUDE ${CMAKE_SOURCE_DIR}/cmake/first.cmake)\n"
                                + CLEAN["CMakeLists.txt"],
              "cmake/first.cmake": "link_libraries(quorvine_store)\n"},
             "cmake/first.cmake:1: link_libraries(quorvine_store) links every library added after it"),
            ("lambda whose capture is initialised by a call",
             {"src/nodes/node.cpp": "namespace quorvine {\nauto k = [x = f()] { return x; };\n}\n"},
             "src/nodes/node.cpp:2: namespace-scope k is initialised by f(...)"),
            ("lambda capture initialised by new, after a plain one",
             {"src/nodes/node.cpp": "const auto kMake = [n = 1, p = new Item] { return p; };\n"},
             "src/nodes/node.cpp:1: namespace-scope kMake is initialised by new Item"),
            ("lambda capture initialised by a temporary, by reference",
             {"src/nodes/node.cpp": "auto kRead = [&t = Table{}]() { return t.size(); };\n"},
             "src/nodes/node.cpp:1: namespace-scope kRead is initialised by Table{...}"),
            ("lambda capture initialised in braces, in a lambda's capture",
             {"src/nodes/node.cpp": "auto kOuter{[inner = [x{load()}] { return x; }] { return inner(); }};\n"},
             "src/nodes/node.cpp:1: namespace-scope kOuter is initialised by load(...)"),
            # The copy constructor of the captured object's class, not known to be constexpr.
            ("lambda capture copied from a constexpr object",
             {"src/nodes/node.cpp": "namespace quorvine {\nconstexpr Inst kA{};\n"
                                    "auto kL = [x = kA] { return x.value(); };\n}\n"},
             "src/nodes/node.cpp:3: namespace-scope kL is initialised by a copy of kA, which runs before main"),
            ("lambda capture copied in braces from a member, after a literal",
             {"src/nodes/node.cpp": "const auto kRead = [n = 1, part{ns::kTable.part}] { return part; };\n"},
             "src/nodes/node.cpp:1: namespace-scope kRead is initialised by a copy of ns::kTable.part"),
            ("lambda capture copied from a parenthesised object",
             {"src/nodes/node.cpp": "auto kL = [x = (kA)] { return x; };\n"},
             "src/nodes/node.cpp:1: namespace-scope kL is initialised by a copy of (kA)"),
            ("lambda capture copied from an array's element, after an address",
             {"src/nodes/node.cpp": "const auto kL = [p = &kB, x = kArr[0]] { return x; };\n"},
             "src/nodes/node.cpp:1: namespace-scope kL is initialised by a copy of kArr[0]"),
            ("lambda capture copied through a pointer",
             {"src/nodes/node.cpp": "namespace quorvine {\nauto kL = [x = *kP] { return x; };\n}\n"},
             "src/nodes/node.cpp:2: namespace-scope kL is initialised by a copy of *kP"),
            ("lambda capture copied from a conditional's operands",
             {"src/nodes/node.cpp": "auto kL = [n = 1, x = c ? kA : kB] { return x; };\n"},
             "src/nodes/node.cpp:1: namespace-scope kL is initialised by a copy of c ? kA : kB"),
            ("lambda capture copied through a cast to a reference",
             {"src/nodes/node.cpp": "auto kL = [x = static_cast<const Inst&>(kA)] { return x; };\n"},
             "src/nodes/node.cpp:1: namespace-scope kL is initialised by a copy of static_cast<const Inst&>(kA)"),
            ("lambda capture of a static inline member initialised by a call",
             {"src/nodes/node.cpp": "struct Holder {\n  static inline auto kRun = [s = std::string(\"x\")] { return s; };\n};\n"},
             "src/nodes/node.cpp:2: static member kRun is initialised by std::string(...)"),
            ("static member defined from a call",
             {"src/base/base.cpp": base_cpp + "const std::string Store::kName = std::string(\"x\");\n"},
             f"src/base/base.cpp:{base_lines + 1}: namespace-scope kName is initialised by std::string(...)"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, output = run(files)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)

    def test_bad_table_stops_the_check(self):
        cases = [
            ("row allows an upward use", ROWS.replace("| text | — |", "| text | store |"),
             "base (layer 0) may use store (layer 1), which is not a lower layer"),
            ("row allows a same-layer use", ROWS.replace("| records | base |", "| records | base, nodes |"),
             "store (layer 1) may use nodes (layer 1)"),
            ("used folder has no row", ROWS.replace("| node names | base |", "| node names | base, shell |"),
             "nodes may use shell, which has no row of its own"),
            ("layer is not a number", ROWS.replace("| 1 | records", "| one | records"),
             "layer of `store` is not an integer"),
            ("missing column", ROWS.replace("| text ", ""), "row has 3 columns instead of 4"),
            ("folder listed twice", ROWS + "| `base` | 0 | more | — |\n", "folder base has two rows"),
        ]
        for name, rows, expected in cases:
            with self.subTest(name):
                code, output = run({"README.md": readme(rows)})
                self.assertEqual(code, 2, output)
                self.assertIn(expected, output)

    def test_missing_markers_or_readme_stop_the_check(self):
        for name, text in [("no markers", "# Project\n\n| folder | layer | owns | may use |\n"),
                           ("no end marker", readme().replace("<!-- layers:end -->", "")),
                           ("no rows", readme(rows="")),
                           ("no readme", None)]:
            with self.subTest(name):
                code, output = run({"README.md": text})
                self.assertEqual(code, 2, output)
                self.assertIn("cannot read the layer table", output)


if __name__ == "__main__":
    unittest.main()
