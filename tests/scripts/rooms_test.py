#!/usr/bin/env python3
"""scripts/rooms on small trees: a sound one passes, each kind of fault fails
and is named where it is."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOMS = Path(__file__).resolve().parents[2] / "scripts" / "rooms"

# A tree whose includes are in order: each module and each room includes
# only those below it, in every form the compiler takes.
SOUND = {
    "core/clock.h": "",
    "core/clock.cpp": '#include "clock.h"\n',
    "platform/dialogs.h": "#include <core/clock.h>\n",
    "storage/schema/tables.h": '#include "core/clock.h"\n',
    "storage/sqlite/database.h": '#include "../schema/tables.h"\n',
    "storage/sqlite/database.cpp": '#include "storage/sqlite/database.h"\n#include "vfs/guard.hpp"\n',
    "storage/sqlite/vfs/guard.hpp": "",
    "storage/devices/devicerow.cpp": '#include "storage/sqlite/database.h"\n',
    "storage/eventlog/rows/rowvalues.h": "",
    "storage/eventlog/tables/eventtables.h": '#include "storage/eventlog/rows/rowvalues.h"\n',
    "storage/eventlog/state/storewords.h": '#include "storage/eventlog/rows/rowvalues.h"\n',
    "storage/eventlog/state/storewords.cpp": '#include "storage/eventlog/state/wordparts.h"\n',
    "storage/eventlog/state/wordparts.h": "",
    "storage/eventlog/writer/writer.h": '#include "storage/eventlog/tables/eventtables.h"\n'
                                        '#include "storage/eventlog/state/storewords.h"\n'
                                        '#include "writersettings.h"\n',
    "storage/eventlog/writer/writersettings.h": "",
    "storage/eventlog/eventlog.h": '#include "writer/writersettings.h"\n#include "storage/sqlite/database.h"\n',
    "storage/eventlog/eventlog.cpp": '#include "eventlog.h"\n#include "writer/writer.h"\n',
    "shell/menu.cpp": '#include "storage/eventlog/eventlog.h"\n#include "storage/eventlog/state/storewords.h"\n'
                      "#include <QWidget>\n#include \"menu.moc\"\n"
                      # What only looks like an include: a comment, a string, a raw string, a line
                      # joined to the one before, a number's digit separator before a quote.
                      '// #include "storage/sqlite/vfs/guard.hpp"\n'
                      '/*\n#include "storage/sqlite/vfs/guard.hpp"\n*/\n'
                      'const char *text = "#include \\"storage/sqlite/vfs/guard.hpp\\"";\n'
                      'const char *raw = R"x(\n#include "storage/sqlite/vfs/guard.hpp"\n)x";\n'
                      'int joined = 1; \\\n#include "storage/sqlite/vfs/guard.hpp"\n'
                      "int n = 1'000; char c = '\"';\n",
}

# (what is changed, file:line expected in the fault, words of the fault)
FAULTS = [
    ({"storage/sqlite/journal.cpp": '#include "storage/schema/tables.h"\n#include "storage/eventlog/eventlog.h"\n'},
     "storage/sqlite/journal.cpp:2", "room storage/sqlite may not include room storage/eventlog"),
    ({"storage/devices/devicerow.h": '#include "storage/settings/password.h"\n', "storage/settings/password.h": ""},
     "storage/devices/devicerow.h:1", "room storage/devices may not include room storage/settings"),
    ({"storage/devices/devicerow.cpp": '#include "storage/sqlite/vfs/guard.hpp"\n'},
     "storage/devices/devicerow.cpp:1", "private to storage/sqlite"),
    ({"shell/menu.cpp": '#include "storage/sqlite/vfs/guard.hpp"\n'},
     "shell/menu.cpp:1", "private to storage/sqlite"),
    ({"storage/loose.h": ""}, "storage/loose.h:1", "no room of storage holds this file"),
    ({"storage/cache/cache.h": ""}, "storage/cache/cache.h:1", "no room of storage holds this file"),
    ({"storage/eventlog/extra/extra.h": ""}, "storage/eventlog/extra/extra.h:1", "no room of storage holds this file"),
    ({"gadgets/gadget.h": ""}, "gadgets/gadget.h:1", "no module holds this file"),
    ({"main.cpp": ""}, "main.cpp:1", "no module holds this file"),
    ({"core/clock.cpp": '#include "core/clock.h"\n#include "core/timer.h"\n',
      "core/timer.h": '#include "core/clock.h"\n'},
     "core/clock.cpp:2", "a cycle of units: core/clock -> core/timer (core/clock.cpp:2) -> core/clock (core/timer.h:1)"),
    # The modules' order.
    ({"core/text.h": '#include "platform/dialogs.h"\n'}, "core/text.h:1", "module core may not include module platform"),
    ({"storage/schema/names.h": '#include "platform/dialogs.h"\n'},
     "storage/schema/names.h:1", "module storage may not include module platform"),
    # The event log's floors, its writer and its words' private headers.
    ({"storage/eventlog/state/storewords.cpp": '#include "storage/eventlog/tables/eventtables.h"\n'},
     "storage/eventlog/state/storewords.cpp:1", "room storage/eventlog/state may not include room storage/eventlog/tables"),
    ({"storage/eventlog/tables/reader.cpp": '#include "storage/eventlog/eventlog.h"\n'},
     "storage/eventlog/tables/reader.cpp:1", "room storage/eventlog/tables may not include room storage/eventlog"),
    ({"shell/band.cpp": '#include "storage/eventlog/writer/writer.h"\n'},
     "shell/band.cpp:1", "private to storage/eventlog"),
    ({"storage/eventlog/writer/writer.cpp": '#include "storage/eventlog/state/wordparts.h"\n'},
     "storage/eventlog/writer/writer.cpp:1", "private to storage/eventlog/state"),
    # Every form of include the compiler takes: angle brackets, a path
    # relative to the including file, a macro, a private header reached
    # from another module by a relative path, a cycle closed by includes
    # relative to their folder, a header of another suffix.
    ({"storage/sqlite/journal.cpp": "#include <storage/eventlog/eventlog.h>\n"},
     "storage/sqlite/journal.cpp:1", "room storage/sqlite may not include room storage/eventlog"),
    ({"storage/sqlite/journal.cpp": '#include "../eventlog/eventlog.h"\n'},
     "storage/sqlite/journal.cpp:1", "room storage/sqlite may not include room storage/eventlog"),
    ({"storage/sqlite/journal.cpp": '#define LOG_HEADER "storage/eventlog/eventlog.h"\n#include LOG_HEADER\n'},
     "storage/sqlite/journal.cpp:2", "an include through a macro (LOG_HEADER)"),
    ({"shell/menu.cpp": '#include "../storage/sqlite/vfs/guard.hpp"\n'}, "shell/menu.cpp:1", "private to storage/sqlite"),
    ({"core/clock.cpp": '#include "clock.h"\n#include "timer.h"\n', "core/timer.h": '#include "clock.h"\n'},
     "core/clock.cpp:2", "a cycle of units: core/clock -> core/timer (core/clock.cpp:2) -> core/clock (core/timer.h:1)"),
    ({"storage/sqlite/journal.hpp": '#  include "storage/eventlog/eventlog.h"\n'},
     "storage/sqlite/journal.hpp:1", "room storage/sqlite may not include room storage/eventlog"),
    # The directive's other spellings: comments before it and inside it, a
    # line joined after its mark, the digraph of the mark, GCC's other
    # includes; paths out of src/ and back and through a folder and back; a
    # file of any suffix, its own includes read too; a name left open.
    ({"shell/menu.cpp": '/* first */ #include "storage/sqlite/vfs/guard.hpp"\n'}, "shell/menu.cpp:1",
     "private to storage/sqlite"),
    ({"shell/menu.cpp": '/* one\n two */ # /* three */ include "storage/sqlite/vfs/guard.hpp"\n'}, "shell/menu.cpp:2",
     "private to storage/sqlite"),
    ({"shell/menu.cpp": 'int x;\n#\\\ninclude "storage/sqlite/vfs/guard.hpp"\n'}, "shell/menu.cpp:2",
     "private to storage/sqlite"),
    ({"shell/menu.cpp": '#include "storage/sqlite/vfs/gu\\\nard.hpp"\n'}, "shell/menu.cpp:1",
     "private to storage/sqlite"),
    ({"shell/menu.cpp": '%:include "storage/sqlite/vfs/guard.hpp"\n'}, "shell/menu.cpp:1", "private to storage/sqlite"),
    ({"shell/menu.cpp": '#import "storage/sqlite/vfs/guard.hpp"\n'}, "shell/menu.cpp:1", "private to storage/sqlite"),
    ({"shell/menu.cpp": "#include_next <storage/sqlite/vfs/guard.hpp>\n"}, "shell/menu.cpp:1",
     "private to storage/sqlite"),
    ({"shell/menu.cpp": '#include "../src/storage/sqlite/vfs/guard.hpp"\n'}, "shell/menu.cpp:1",
     "private to storage/sqlite"),
    ({"shell/menu.cpp": '#include "../../src/storage/sqlite/vfs/guard.hpp"\n'}, "shell/menu.cpp:1",
     "private to storage/sqlite"),
    ({"shell/menu.cpp": '#include "storage/../storage/sqlite/vfs/guard.hpp"\n'}, "shell/menu.cpp:1",
     "private to storage/sqlite"),
    ({"shell/menu.cpp": '#include "storage/sqlite/vfs/codes.def"\n', "storage/sqlite/vfs/codes.def": ""},
     "shell/menu.cpp:1", "private to storage/sqlite"),
    ({"storage/sqlite/database.cpp": '#include "codes.def"\n',
      "storage/sqlite/codes.def": '#include "storage/eventlog/state/storewords.h"\n'},
     "storage/sqlite/codes.def:1", "room storage/sqlite may not include room storage/eventlog/state"),
    ({"shell/menu.cpp": '#include "storage/eventlog/eventlog.h\n'}, "shell/menu.cpp:1",
     "an include of no file in quotes or angle brackets"),
    ({"shell/menu.cpp": '#include "../../tests/helper.h"\n', "../tests/helper.h": ""}, "shell/menu.cpp:1",
     "tests/helper.h, out of src/"),
    # A public header that hands a private one on to files outside its room,
    # itself or through a further header; the writer's settings are public.
    ({"storage/eventlog/eventlog.h": '#include "writer/writer.h"\n'}, "storage/eventlog/eventlog.h:1",
     "hands on storage/eventlog/writer/writer.h, private to storage/eventlog, to files outside it: shell/menu.cpp:1"),
    ({"storage/eventlog/eventlog.h": '#include "parts.h"\n',
      "storage/eventlog/parts.h": '#include "writer/writer.h"\n'},
     "storage/eventlog/parts.h:1", "hands on storage/eventlog/writer/writer.h"),
    ({"storage/eventlog/state/storewords.h": '#include "wordparts.h"\n'}, "storage/eventlog/state/storewords.h:1",
     "hands on storage/eventlog/state/wordparts.h, private to storage/eventlog/state"),
    ({"storage/eventlog/writer/writersettings.h": '#include "entry.h"\n', "storage/eventlog/writer/entry.h": ""},
     "storage/eventlog/writer/writersettings.h:1", "hands on storage/eventlog/writer/entry.h"),
]


def run(files):
    """scripts/rooms on a tree of `files` (paths relative to its src/, which
    "../" leaves)."""
    with tempfile.TemporaryDirectory() as top:
        src = Path(top) / "src"
        for name, text in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return subprocess.run([sys.executable, str(ROOMS), str(src)], capture_output=True, text=True, check=False)


class RoomsTest(unittest.TestCase):
    def test_a_sound_tree_passes(self):
        result = run(SOUND)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_fault_fails_where_it_is(self):
        for change, place, words in FAULTS:
            with self.subTest(place=place):
                result = run({**SOUND, **change})
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"{place}: ", result.stderr)
                self.assertIn(words, result.stderr)
                faults = [line for line in result.stderr.splitlines() if ": " in line and "fault(s)" not in line]
                self.assertEqual(len(faults), 1, result.stderr)


if __name__ == "__main__":
    unittest.main()
