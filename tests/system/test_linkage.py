"""The program carries what it uses of libstdc++ and libgcc and loads neither of them nor
libm: loading those shared libraries (their symbol tables, relocations and start-up) costs more
resident memory than the whole program (bench/profile.md)."""

import pytest

from fixtures.robot import BIN, needed, sanitized


@pytest.mark.skipif(sanitized(BIN), reason="a sanitizer build links the C++ runtime shared")
def test_the_program_loads_neither_the_cxx_runtime_nor_libm():
    libs = needed(BIN)
    assert "libc.so.6" in libs, libs
    loaded = [lib for lib in libs if lib.split(".so")[0] in ("libstdc++", "libgcc_s", "libm")]
    assert loaded == [], libs
