"""scripts/check_layers.py, which `make test` runs over tools/ and the
folders on top of it: planted includes against the layer order, cycles,
outside headers in the wrong layer and includes between tools/ and those
folders against their direction make it fail and name the file; a tree
that keeps the order passes."""

import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

CHECK = ROOT / "scripts" / "check_layers.py"

# A small tree that keeps the order: each layer's files include their own
# folder by plain name and lower layers by layer/name.
CLEAN = {
    "rules/plan.hpp": '#include <vector>\n#include "defaults.hpp"\n',
    "rules/plan.cpp": '#include "rules/plan.hpp"\n',
    "process/wire.hpp": '#include "rules/plan.hpp"\n',
    "input/reader.hpp": "#include <sndfile.h>\n",
    "input/reader.cpp": '#include "reader.hpp"\n#include "process/wire.hpp"\n',
    "call/detector.cpp": '#include <Python.h>\n#include "input/reader.hpp"\n',
    "run/runner.cpp": '#include "call/detector.cpp"\n',
    "output/report.cpp": '#include "input/reader.hpp"\n',
    "cli/command.cpp": '#include "run/runner.cpp"\n#include "output/report.cpp"\n',
    "server/client.cpp": '#include "cli/command.cpp"\n',
    "main.cpp": '#include "server/client.cpp"\n',
    # Beside tools/, on top of it: any layer, their own files by plain name.
    "monitor/station.hpp": '#include "server/client.cpp"\n#include "rules/plan.hpp"\n',
    "monitor/station.cpp": '#include "station.hpp"\n#include <CLI/CLI.hpp>\n',
    "bindings/module.hpp": '#include "call/detector.cpp"\n',
    "bindings/module.cpp": '#include "module.hpp"\n#include "input/reader.hpp"\n',
}
# The folders a key starting with one of these names goes to, beside tools/.
BESIDE = ("bindings", "monitor")


@pytest.fixture
def tree(tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    shutil.copy(ROOT / "tools" / "layers.txt", tools / "layers.txt")

    def make(extra):
        for name, text in {**CLEAN, **extra}.items():
            path = (tmp_path if name.split("/")[0] in BESIDE else tools) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run(
            [sys.executable, str(CHECK), str(tools)], capture_output=True, text=True, timeout=60
        )

    return make


pytestmark = pytest.mark.no_asan


def test_a_tree_in_order_passes(tree):
    proc = tree({})
    assert (proc.returncode, proc.stderr) == (0, "")


@pytest.mark.parametrize(
    "planted, message",
    [
        (
            {"rules/plan.cpp": '#include "rules/plan.hpp"\n#include "output/report.hpp"\n',
             "output/report.hpp": ""},
            "rules/plan.cpp: includes output/report.hpp, which is not below layer rules",
        ),
        (
            {"run/runner.cpp": '#include "output/report.cpp"\n'},
            "run/runner.cpp: includes output/report.cpp, which is not below layer run",
        ),
        (
            {"process/wire.hpp": '#include "input/reader.hpp"\n'},
            "process/wire.hpp: includes input/reader.hpp, which is not below layer process",
        ),
        (
            {"server/server.hpp": "", "server/server.cpp": '#include "client.hpp"\n',
             "server/client.hpp": "", "server/client.cpp": '#include "server/server.hpp"\n'},
            "include cycle: server/client -> server/server -> server/client",
        ),
        (
            {"process/wire.hpp": "#include <sndfile.h>\n"},
            "process/wire.hpp: reaches <sndfile.h>, which belongs to a higher layer",
        ),
        (
            {"rules/plan.hpp": '#include "json.hpp"\n', "rules/json.hpp": "#include <pybind11/numpy.h>\n"},
            "rules/plan.hpp: reaches <pybind11/numpy.h> through rules/json.hpp",
        ),
        (
            {"misc/helper.cpp": '#include "rules/plan.hpp"\n'},
            "misc/helper.cpp: folder misc/ is no layer of layers.txt",
        ),
        (
            {"output/report.cpp": '#include "monitor/station.hpp"\n'},
            "output/report.cpp: includes monitor/station.hpp, which stands on top of the "
            "tool's layers",
        ),
        (
            {"server/client.cpp": '#include "../../bindings/module.hpp"\n'},
            "server/client.cpp: includes bindings/module.hpp, which stands on top",
        ),
        (
            {"monitor/station.cpp": '#include "bindings/module.hpp"\n'},
            "monitor/station.cpp: includes bindings/module.hpp; monitor/ and bindings/ include "
            "neither each other",
        ),
        (
            {"bindings/module.cpp": '#include "../monitor/station.hpp"\n'},
            "bindings/module.cpp: includes monitor/station.hpp; bindings/ and monitor/",
        ),
        (
            {"monitor/station.hpp": '#include "board.hpp"\n', "monitor/board.hpp": "",
             "monitor/board.cpp": '#include "station.hpp"\n'},
            "include cycle: monitor/board -> monitor/station -> monitor/board",
        ),
        (
            {"layers.txt": (ROOT / "tools" / "layers.txt").read_text() + "on top: extras\n"},
            "layers.txt: no folder extras/ beside tools/",
        ),
    ],
    ids=["upward", "side_by_side", "into_a_higher_layer_header", "cycle", "outside_header",
         "outside_header_through_ours", "unknown_folder", "layer_includes_one_on_top",
         "layer_includes_one_on_top_by_a_relative_path", "on_top_include_each_other",
         "on_top_include_each_other_by_a_relative_path", "cycle_on_top",
         "missing_folder_on_top"],
)
def test_a_planted_fault_fails_naming_it(tree, planted, message):
    proc = tree(planted)
    assert proc.returncode == 1
    assert message in proc.stderr
