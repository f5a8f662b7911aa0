#!/usr/bin/env python3
"""`cmake --install` of this build into a temporary prefix: every program lands in the binary directory
and starts from there, finding the core's library under the prefix through its run path, with nothing
taken from the build tree.

Usage: install_test.py BUILD-DIR CMAKE BINDIR PRIVATE-LIBDIR (the last two as the build configured
them, relative to the prefix or absolute)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD, CMAKE, BINDIR, PRIVATE_LIBDIR = sys.argv[1:5]
PROGRAMS = ["ZemboDrive", "ZemboFileProvider", "ZemboFileProviderUI"]
PREFIX = None


def setUpModule():
    global PREFIX
    PREFIX = tempfile.mkdtemp(prefix="zembo-install-test.")
    done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", PREFIX], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("cmake --install failed:\n" + done.stdout + done.stderr)


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)


def program(name):
    return os.path.join(PREFIX, BINDIR, name)


def plain_environment(**extra):
    """The environment of a user who runs the installed programs: no library path of a build."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LD_")}
    env.update(extra)
    return env


def under(path, folder):
    return os.path.commonpath([os.path.realpath(path), os.path.realpath(folder)]) == os.path.realpath(folder)


class InstalledPrograms(unittest.TestCase):
    def test_each_program_loads_the_core_library_of_its_prefix(self):
        library = os.path.join(PREFIX, PRIVATE_LIBDIR, "libzembo_ffi.so")
        self.assertTrue(os.path.isfile(library), library)
        for name in PROGRAMS:
            with self.subTest(name):
                self.assertTrue(os.access(program(name), os.X_OK), program(name))
                # The loader lists what it resolves and runs nothing of the program.
                listed = subprocess.run([program(name)], env=plain_environment(LD_TRACE_LOADED_OBJECTS="1"),
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
                self.assertNotIn("not found", listed.stdout)
                resolved = {}
                for line in listed.stdout.splitlines():
                    if "=>" in line:
                        soname, target = line.split("=>", 1)
                        resolved[soname.strip()] = target.split("(")[0].strip()
                self.assertIn("libzembo_ffi.so", resolved, listed.stdout)
                self.assertEqual(os.path.realpath(resolved["libzembo_ffi.so"]), os.path.realpath(library))
                for soname, target in resolved.items():
                    self.assertFalse(under(target, BUILD), "%s takes %s from the build tree" % (name, soname))

    def test_the_action_program_prints_its_usage(self):
        done = subprocess.run([program("ZemboFileProviderUI"), "--help"], env=plain_environment(),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("Usage: ZemboFileProviderUI ACTION-ID"), done.stdout)

    def test_the_folder_host_prints_its_usage(self):
        done = subprocess.run([program("ZemboFileProvider"), "--help"], env=plain_environment(),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("usage: ZemboFileProvider --domain IDENTIFIER", done.stderr)

    def test_the_host_is_where_the_application_looks_for_it_first(self):
        # The domain manager starts the ZemboFileProvider that lies beside the running application.
        beside = os.path.join(os.path.dirname(program("ZemboDrive")), "ZemboFileProvider")
        self.assertTrue(os.path.isfile(beside) and os.access(beside, os.X_OK), beside)

    def test_the_application_starts(self):
        with tempfile.TemporaryDirectory() as home, tempfile.TemporaryFile(mode="w+") as errors:
            env = plain_environment(QT_QPA_PLATFORM="offscreen", HOME=home, ZEMBO_HOME=home,
                                    XDG_CONFIG_HOME=os.path.join(home, "config"),
                                    XDG_CACHE_HOME=os.path.join(home, "cache"))
            app = subprocess.Popen([program("ZemboDrive")], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=errors)
            try:
                # The offscreen platform is loaded when the application object exists: the loader and
                # the program's start are behind it.
                mapped = []
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and app.poll() is None:
                    try:
                        with open("/proc/%d/maps" % app.pid) as f:
                            mapped = [line.split()[-1] for line in f if line.rstrip().endswith(".so") or ".so." in line]
                    except OSError:
                        mapped = []
                    if any(path.endswith("/libqoffscreen.so") for path in mapped):
                        break
                    time.sleep(0.1)
                if app.poll() is not None:
                    errors.seek(0)
                    self.fail("ZemboDrive ended with status %s:\n%s" % (app.returncode, errors.read()))
                self.assertTrue(any(path.endswith("/libqoffscreen.so") for path in mapped), "not started within 60 s")
                ffi = [path for path in mapped if os.path.basename(path) == "libzembo_ffi.so"]
                self.assertTrue(ffi and all(under(path, PREFIX) for path in ffi), ffi)
                self.assertEqual([path for path in mapped if under(path, BUILD)], [])
            finally:
                if app.poll() is None:
                    app.send_signal(signal.SIGTERM)
                try:
                    app.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    app.kill()
                    app.wait()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
