#!/usr/bin/env python3
"""scripts/rooms on small trees: a sound one passes, each kind of fault fails
and is named where it is."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOMS = Path(__file__).resolve().parents[2] / "scripts" / "rooms"

# A tree whose includes are in order: each room includes only rooms below it.
SOUND = {
    "core/clock.h": "",
    "storage/schema/tables.h": '#include "core/clock.h"\n',
    "storage/sqlite/database.h": '#include "storage/schema/tables.h"\n',
    "storage/sqlite/database.cpp": '#include "storage/sqlite/database.h"\n#include "storage/sqlite/vfs/guard.h"\n',
    "storage/sqlite/vfs/guard.h": "",
    "storage/devices/devicerow.cpp": '#include "storage/sqlite/database.h"\n',
    "storage/eventlog/eventlog.h": '#include "storage/sqlite/database.h"\n',
    "storage/eventlog/writer/writer.cpp": '#include "storage/eventlog/eventlog.h"\n',
    "shell/menu.cpp": '#include "storage/eventlog/eventlog.h"\n',
}

# (what is changed, file:line expected in the fault, words of the fault)
FAULTS = [
    ({"storage/sqlite/journal.cpp": '#include "storage/schema/tables.h"\n#include "storage/eventlog/eventlog.h"\n'},
     "storage/sqlite/journal.cpp:2", "room sqlite may not include room eventlog"),
    ({"storage/devices/devicerow.h": '#include "storage/settings/password.h"\n', "storage/settings/password.h": ""},
     "storage/devices/devicerow.h:1", "room devices may not include room settings"),
    ({"storage/devices/devicerow.cpp": '#include "storage/sqlite/vfs/guard.h"\n'},
     "storage/devices/devicerow.cpp:1", "private to storage/sqlite"),
    ({"shell/menu.cpp": '#include "storage/sqlite/vfs/guard.h"\n'},
     "shell/menu.cpp:1", "private to storage/sqlite"),
    ({"storage/loose.h": ""}, "storage/loose.h:1", "no room of storage holds this file"),
    ({"storage/cache/cache.h": ""}, "storage/cache/cache.h:1", "no room of storage holds this file"),
    ({"core/clock.cpp": '#include "core/clock.h"\n#include "core/timer.h"\n',
      "core/timer.h": '#include "core/clock.h"\n'},
     "core/clock.cpp:2", "a cycle of units: core/clock -> core/timer (core/clock.cpp:2) -> core/clock (core/timer.h:1)"),
]


def run(files):
    with tempfile.TemporaryDirectory() as top:
        for name, text in files.items():
            path = Path(top) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return subprocess.run([sys.executable, str(ROOMS), top], capture_output=True, text=True, check=False)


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
