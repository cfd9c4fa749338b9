"""Builds and installs the extension module `tessaly` with the project's CMake build
(Release), for `pip install --no-build-isolation .` with Debian's setuptools.

The CMake tree lives in setuptools' build directory, so a second install from the
same source tree only relinks what changed. CMAKE_BUILD_PARALLEL_LEVEL sets the
number of compile jobs (default: the number of processors, at most 4). The sources are
compiled in batches (a unity build), which takes a fraction of the CPU time of one
compile per source; TESSALY_UNITY=0 compiles them one by one, TESSALY_UNITY_BATCH sets
the sources per batch (default 12). TESSALY_BUILD_TYPE names
another CMake build type (the test script's install test builds an unoptimised module:
what it checks is the install, and an optimising build would cost it most of its time)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# The module reports the same version (tessaly.version).
VERSION = "1.3.0"


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(4, os.cpu_count() or 1))
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        unity = "OFF" if os.environ.get("TESSALY_UNITY") == "0" else "ON"
        build_type = os.environ.get("TESSALY_BUILD_TYPE") or "Release"
        batch = os.environ.get("TESSALY_UNITY_BATCH")
        batch_args = [f"-DTESSALY_UNITY_BATCH={batch}"] if batch else []
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir), *generator,
             f"-DCMAKE_BUILD_TYPE={build_type}", "-DTESSALY_TESTS=OFF", f"-DTESSALY_UNITY={unity}",
             *batch_args, f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "tessaly", "-j", jobs], check=True)
        built = next((build_dir / "python").glob("tessaly*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="tessaly",
    version=VERSION,
    description="Python DB-API 2.0 driver for SQL Server",
    python_requires=">=3.9",
    ext_modules=[CMakeExtension("tessaly")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
