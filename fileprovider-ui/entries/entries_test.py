#!/usr/bin/env python3
"""The file-manager entries as installed: each names the program with --path and the selection's
paths as separate arguments, on files for the link and folders for the bucket; the Nautilus extension
offers them only inside the Zembo Drive folder and never runs a shell.

Usage: entries_test.py GENERATED-ENTRIES-DIR PROGRAM-PATH"""
import configparser
import importlib.util
import os
import shlex
import subprocess
import sys
import tempfile
import types
import unittest

ENTRIES, PROGRAM = sys.argv[1], sys.argv[2]
LINK, BUCKET = "Crea link di condivisione", "Pubblica come bucket S3"


def read_entry(name):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    with open(os.path.join(ENTRIES, name), encoding="utf-8") as f:
        parser.read_file(f)
    return parser


class DesktopEntries(unittest.TestCase):
    def test_dolphin_service_menus(self):
        for name, action, mime, title in [
            ("ch.zembo.drive.makelink.desktop", "makelink", "all/allfiles;", LINK),
            ("ch.zembo.drive.s3.desktop", "s3", "inode/directory;", BUCKET),
        ]:
            entry = read_entry(name)
            self.assertEqual(entry["Desktop Entry"]["Type"], "Service")
            self.assertEqual(entry["Desktop Entry"]["MimeType"], mime)
            self.assertEqual(entry["Desktop Entry"]["X-KDE-Protocols"], "file")
            self.assertEqual(entry["Desktop Entry"]["Actions"], action + ";")
            act = entry["Desktop Action " + action]
            self.assertEqual(act["Name"], title)
            self.assertEqual(shlex.split(act["Exec"]), [PROGRAM, "ch.zembo.drive." + action, "--path", "%F"])

    def test_nemo_actions(self):
        for name, action, extensions, title in [
            ("zembo-drive-makelink.nemo_action", "makelink", "nodirs;", LINK),
            ("zembo-drive-s3.nemo_action", "s3", "dir;", BUCKET),
        ]:
            act = read_entry(name)["Nemo Action"]
            self.assertEqual(act["Name"], title)
            self.assertEqual(act["Extensions"], extensions)
            self.assertEqual(act["Selection"], "notnone")
            self.assertEqual(shlex.split(act["Exec"]), [PROGRAM, "ch.zembo.drive." + action, "--path", "%F"])


class FakeLocation:
    def __init__(self, path):
        self.path = path

    def get_path(self):
        return self.path


class FakeFile:
    def __init__(self, path, folder):
        self.path, self.folder = path, folder

    def get_location(self):
        return FakeLocation(self.path)

    def is_directory(self):
        return self.folder


class FakeMenuItem:
    def __init__(self, name, label, tip):
        self.name, self.label, self.tip, self.handlers = name, label, tip, []

    def connect(self, signal, handler):
        self.handlers.append((signal, handler))

    def activate(self):
        for signal, handler in self.handlers:
            if signal == "activate":
                handler(self)


def load_extension():
    gi = types.ModuleType("gi")
    repository = types.ModuleType("gi.repository")
    gobject = types.SimpleNamespace(GObject=type("GObject", (), {}))
    nautilus = types.SimpleNamespace(MenuProvider=type("MenuProvider", (), {}), MenuItem=FakeMenuItem)
    repository.GObject, repository.Nautilus = gobject, nautilus
    gi.repository = repository
    sys.modules["gi"], sys.modules["gi.repository"] = gi, repository
    location = importlib.util.spec_from_file_location("zembo_drive_actions", os.path.join(ENTRIES, "zembo-drive-actions.py"))
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


class NautilusExtension(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        os.environ["ZEMBO_HOME"] = self.home.name
        self.domain = os.path.join(self.home.name, "Library/CloudStorage/ZemboDrive-ZemboDrive")
        os.makedirs(os.path.join(self.domain, "Foto"))
        os.makedirs(os.path.join(self.home.name, "Library/CloudStorage/ZemboDrive-ZemboDrive-other"))
        self.module = load_extension()
        self.spawned = []
        self.module.subprocess.Popen = lambda *a, **k: self.spawned.append((a, k))
        self.provider = self.module.ZemboDriveActions()

    def tearDown(self):
        self.module.subprocess.Popen = subprocess.Popen
        self.home.cleanup()

    def items(self, files):
        return self.provider.get_file_items(files)

    def test_offers_each_action_on_its_kind_of_item_inside_the_folder_only(self):
        inside_file = FakeFile(os.path.join(self.domain, "Foto", "a $(x) 'b'.jpg"), False)
        other_file = FakeFile(os.path.join(self.domain, "c.txt"), False)
        inside_folder = FakeFile(os.path.join(self.domain, "Foto"), True)
        sibling = FakeFile(os.path.join(self.home.name, "Library/CloudStorage/ZemboDrive-ZemboDrive-other/d"), False)
        outside = FakeFile(os.path.join(self.home.name, "e.txt"), False)
        remote = types.SimpleNamespace(get_location=lambda: FakeLocation(None), is_directory=lambda: False)
        cases = [
            ("one file", [inside_file], [LINK]),
            ("two files", [inside_file, other_file], [LINK]),
            ("a folder", [inside_folder], [BUCKET]),
            ("a file and a folder", [inside_file, inside_folder], []),
            ("the folder itself", [FakeFile(self.domain, True)], []),
            ("a sibling folder sharing the name's start", [sibling], []),
            ("outside", [outside], []),
            ("one of them outside", [inside_file, outside], []),
            ("not a local file", [remote], []),
            ("nothing", [], []),
        ]
        for name, files, labels in cases:
            with self.subTest(name):
                self.assertEqual([i.label for i in self.items(files)], labels)
        # Nautilus before 43 passes the window first.
        self.assertEqual([i.label for i in self.provider.get_file_items(object(), [inside_folder])], [BUCKET])

    def test_runs_the_program_with_the_paths_as_separate_arguments_and_no_shell(self):
        tricky = FakeFile(os.path.join(self.domain, "Foto", "a $(touch x); `y` 'b'.jpg"), False)
        second = FakeFile(os.path.join(self.domain, "c.txt"), False)
        (item,) = self.items([tricky, second])
        item.activate()
        self.assertEqual(len(self.spawned), 1)
        args, kwargs = self.spawned[0]
        self.assertEqual(args[0], [PROGRAM, "ch.zembo.drive.makelink", "--path", tricky.path, second.path])
        self.assertFalse(kwargs.get("shell", False))

        (item,) = self.items([FakeFile(os.path.join(self.domain, "Foto"), True)])
        item.activate()
        self.assertEqual(self.spawned[1][0][0], [PROGRAM, "ch.zembo.drive.s3", "--path", os.path.join(self.domain, "Foto")])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
