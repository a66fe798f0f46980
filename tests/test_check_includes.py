"""The check that keeps the floors in order."""

from pathlib import Path

import pytest

CHECK = Path(__file__).resolve().parents[1] / "scripts/check-includes"


@pytest.mark.parametrize(
    "declared, file, included, fault",
    [
        ("USES text", "a.cpp", "base/text/a.h", None),
        ("TEST_USES os", "a_test.cpp", "base/os/testing/a.h", None),
        ("TEST_USES os", "a.cpp", "base/os/a.h", "add os to USES"),
        ("USES os LIBS text", "a.cpp", "base/text/a.h", "add text to USES"),
        ("USES os", "a.cpp", "base/os/testing/a.h", "only tests"),
        ("", "a.cpp", "../os/a.h", "name it from src/"),
        ("", "a.cpp", "core/home/a.h", "core/home stands above base/json"),
        ("USES home", "a.cpp", "string", "home is no module below"),
    ],
)
def test_includes(node, declared, file, included, fault):
    node.write("src/CMakeLists.txt", "set(base text os\n  json)\nset(core home)\n")
    node.write("src/base/json/CMakeLists.txt", f"kiv_module({declared})\n")
    node.write(f"src/base/json/{file}", f'#include "{included}"\n')
    done = node.run(CHECK, node.dir, status=1 if fault else 0)
    assert (fault or "") in done.err
