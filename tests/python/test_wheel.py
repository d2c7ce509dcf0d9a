"""An installed manylinux wheel is self-contained: every native library its
extensions load, beyond the C and C++ runtimes every Linux has, comes from
inside the installed package, and it imports and works with the machine's own
copies of those libraries out of reach.

A build installed from source (`pip install .`, tagged linux_x86_64) links the
machine's libraries by design; these tests only hold a wheel that claims to
be self-contained, by its manylinux tag, to that claim."""

import importlib.machinery
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import quillmoor

PACKAGE = Path(quillmoor.__file__).resolve().parent
SITE = PACKAGE.parent
# What manylinux lets a wheel take from the system (of its list, what a
# library like ours can link): the C library with its loader and parts, the
# GCC runtimes, and zlib.
RUNTIME = re.compile(
    r"(ld-linux[-\w.]*|lib(c|m|mvec|pthread|dl|rt|util|resolv|stdc\+\+|gcc_s|atomic|z))\.so[.\d]*")
# auditwheel's name for a bundled copy: the original name with a hash added.
BUNDLED_NAME = re.compile(r"(?P<stem>lib.+)-[0-9a-f]{8}(?P<suffix>\.so[.\d]*)")


def wheel_tags():
    try:
        dist = importlib.metadata.distribution("quillmoor")
    except importlib.metadata.PackageNotFoundError:
        return []
    if Path(dist.locate_file("quillmoor/__init__.py")).resolve() != PACKAGE / "__init__.py":
        return []
    wheel = dist.read_text("WHEEL") or ""
    return re.findall(r"^Tag: (\S+)", wheel, re.M)


TAGS = wheel_tags()
pytestmark = pytest.mark.skipif(
    not any("manylinux" in tag for tag in TAGS),
    reason="quillmoor here is not installed from a manylinux wheel "
           f"(tags {TAGS or 'none'}): a build from source links the machine's libraries")


def extensions():
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    found = sorted(p for p in PACKAGE.iterdir() if p.name.endswith(suffixes))
    assert found, f"no extension modules in {PACKAGE}"
    return found


def bundled_dirs():
    """Where the package keeps its libraries: quillmoor.libs beside it."""
    return [d for d in (SITE / "quillmoor.libs", PACKAGE / ".libs") if d.is_dir()]


def inside_package(path):
    path = Path(path).resolve()
    return any(path.is_relative_to(d) for d in (PACKAGE, *bundled_dirs()))


def python_own(path):
    """The interpreter and its standard library's extensions."""
    path = Path(path).resolve()
    return any(path.is_relative_to(Path(p).resolve()) for p in {sys.base_prefix, sys.base_exec_prefix})


# Covers each path given on the command line with an empty file (a bind
# mount; the caller runs it in a private mount namespace). Done through the
# system call, since the mount program itself may link a library being hidden.
HIDE = textwrap.dedent("""
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    MS_BIND = 4096
    for path in sys.argv[1:]:
        if libc.mount(b"/dev/null", path.encode(), None, MS_BIND, None) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), path)
    """)


def run_import(hide=(), prefix=()):
    """Imports the package and every extension of it in a fresh interpreter
    (after hiding the paths `hide`), runs a search, and returns the shared
    objects mapped in that process."""
    names = [p.name.split(".")[0] for p in extensions()]
    code = (HIDE if hide else "") + textwrap.dedent(f"""
        import importlib, quillmoor
        for name in {names!r}:
            importlib.import_module("quillmoor." + name)
        sheet = quillmoor.Book().add_sheet("S")
        sheet.cell(1, 1, "Total 42")
        assert [c.letter for c in sheet.find_cells_by_regex(r"^total \\d+$")] == ["A1"]
        with open("/proc/self/maps") as maps:
            print("\\n".join(sorted({{line.split(None, 5)[5].strip()
                                      for line in maps if ".so" in line.split("/")[-1]}})))
        """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("LD_")}
    done = subprocess.run([*prefix, sys.executable, "-c", code, *hide], env=env, cwd=SITE,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return [line for line in done.stdout.splitlines() if line.startswith("/")]


def test_wheel_tag_and_bundled_libraries():
    assert all(re.fullmatch(r"cp3\d+-cp3\d+-manylinux_2_\d+_x86_64", tag) for tag in TAGS), TAGS
    bundled = [p.name for d in bundled_dirs() for p in d.iterdir()]
    # The core links all but libsimdjson (libdeflate and ISA-L inflate the
    # archives), the .xlsx writer libsimdjson; each comes as a renamed copy.
    for library in ("libpcre2-8", "libtbb", "libabsl_", "libdeflate", "libisal", "libsimdjson"):
        assert any(name.startswith(library) and BUNDLED_NAME.fullmatch(name) for name in bundled), \
            (library, bundled)
    # libxlsxwriter (with its zip code) is built into the writer itself, without OpenSSL.
    for library in ("libxlsxwriter", "libminizip", "libcrypto", "libssl"):
        assert not any(name.startswith(library) for name in bundled), (library, bundled)


def test_every_needed_library_resolves_inside_the_package():
    ldd = shutil.which("ldd")
    if ldd is None:
        pytest.skip("ldd is not installed")
    for extension in extensions():
        out = subprocess.run([ldd, str(extension)], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            m = re.match(r"\s*(\S+)\s+=>\s+(\S+)", line)
            if not m:
                continue
            name, path = m.groups()
            assert path != "not", f"{extension.name}: {name} not found"
            if not RUNTIME.fullmatch(name):
                assert inside_package(path), f"{extension.name}: {name} resolves to {path}"


def test_import_maps_only_package_libraries():
    mapped = run_import()
    ours = [p for p in mapped if inside_package(p)]
    assert any(Path(p).suffix == ".so" and Path(p).parent == PACKAGE for p in ours), mapped
    assert any(BUNDLED_NAME.fullmatch(Path(p).name) for p in ours), mapped
    foreign = [p for p in mapped
               if not (inside_package(p) or python_own(p) or RUNTIME.fullmatch(Path(p).name))]
    assert foreign == []


MULTIARCH = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
LIBRARY_DIRS = [f"{p}/{sub}" for p in ("/lib", "/usr/lib", "/usr/local/lib") for sub in ("", MULTIARCH)]
LIBRARY_DIRS += ["/lib64", "/usr/lib64"]


def test_imports_with_the_system_copies_hidden():
    """In a private mount namespace, every system copy of each bundled library
    is covered by an empty file, so a lookup that escaped the package would
    fail to load."""
    unshare = shutil.which("unshare")
    if unshare is None or os.geteuid() != 0:
        pytest.skip("hiding system libraries needs unshare and root")
    hidden = []
    for d in bundled_dirs():
        for bundled in d.iterdir():
            m = BUNDLED_NAME.fullmatch(bundled.name)
            if m:
                for libdir in LIBRARY_DIRS:
                    hidden += map(str, Path(libdir).glob(m["stem"] + ".so*"))
    hidden = sorted({str(Path(p).resolve()) for p in hidden if Path(p).exists()})
    assert hidden, "none of the bundled libraries has a system copy to hide"
    probe = subprocess.run([unshare, "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.decode().strip()}")
    mapped = run_import(hide=hidden, prefix=[unshare, "-m"])
    assert not set(mapped) & set(hidden)
