"""Points the virtual environment at the freshly built package directory (a .pth file)."""
import pathlib
import sys
import sysconfig

target = pathlib.Path(sys.argv[1]).resolve()
pth = pathlib.Path(sysconfig.get_path("purelib")) / "corvale-build.pth"
text = f"{target}\n"
if not pth.exists() or pth.read_text() != text:
    pth.write_text(text)
