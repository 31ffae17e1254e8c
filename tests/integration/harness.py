"""Shared helpers for the integration tests: where the build is, and running its programs."""

import os
import subprocess

BUILD_DIR = os.environ.get("ORIEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("ORIEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


def build_path(*parts):
    return os.path.join(BUILD_DIR, *parts)


def run(args, stdin=b"", timeout=60, cwd=None):
    """Runs a program and returns (exit status, stdout bytes, stderr text)."""
    done = subprocess.run(args, input=stdin, capture_output=True, timeout=timeout, cwd=cwd)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")
