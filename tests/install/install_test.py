#!/usr/bin/env python3
"""Installs the build into a scratch prefix, checks what landed there, then
builds a separate project against it with find_package(tarvo), the README's
example program, and runs it on the simulated sensor, with no sensor, and on
every configuration the README gives; runs both installed services without a
sensor. Every WARN and ERROR line of the library, and the services' standard
error, must stand in the README's messages table.

The test runs in a private network and mount namespace with a /dev of its
own: the README's configurations name real devices and addresses, which
must meet nothing here. ReadmeListingTest alone needs neither a build nor
the namespace.

Paths and the compiler set-up come from the environment (see CMakeLists.txt).
"""
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import time
import sys
import unittest

ENV = os.environ
HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "consumer")
sys.path.insert(0, os.path.join(HERE, "..", "support", "namespace"))
if sys.argv[1:] != ["ReadmeListingTest"]:
    import private_namespace  # noqa: E402
    private_namespace.enter()
import emulation  # noqa: E402
from e2e_support import NOBODY  # noqa: E402
from readme_messages import library_warnings_and_errors, unexplained  # noqa: E402
WRENCH = (1.0, 2.0, 3.0, 0.5, 0.25, 0.125)
UNITS = ("ftbridge.service", "ftbridge-serial.service")
# The most that systemd-analyze security may rate an installed unit.
EXPOSURE_LIMIT = 2.5


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(command), result.returncode,
                                                          result.stdout, result.stderr))
    return result


def built_version():
    """The version text the build generated from its project() call."""
    with open(ENV["FTBRIDGE_VERSION_HEADER"]) as stream:
        return re.search(r'VERSION_TEXT\[\] =\s*"([^"]+)"', stream.read()).group(1)


def exported_properties(text):
    """{target: {property: value}} of an export file's set_target_properties calls."""
    found = {}
    for target, body in re.findall(r"^set_target_properties\((\S+) PROPERTIES\n(.*?)^\s*\)",
                                   text, re.M | re.S):
        properties = found.setdefault(target, {})
        for key, value in re.findall(r'^\s+(\w+) "(.*)"$', body, re.M):
            properties[key] = value.replace("\\$", "$")
    return found


def link_items(value):
    """The entries of a link interface, $<LINK_ONLY:...> unwrapped, empty ones dropped."""
    items = []
    for item in value.split(";"):
        match = re.fullmatch(r"\$<LINK_ONLY:(.*)>", item)
        item = match.group(1) if match else item
        if item:
            items.append(item)
    return items


README_LIBRARY_SECTION = "## Use the library"
README_CONFIGURATION_SECTION = "## Configure the sensor"
INTERFACES = ("Tarvo_Binary", "Tarvo_Binary_gen0", "Tarvo_Socket", "CANopen_over_EtherCAT",
              "CANopen_over_EtherCAT_gen0")
FORCES_AND_TORQUES_ONLY = ("The acceleration and angular rates fields in the returned frame "
                           "will be set to zero")
# The one WARN line each README configuration gives, right after its parse:
# what its frames carry.
CONFIGURATION_WARNING = {
    "Tarvo_Binary": FORCES_AND_TORQUES_ONLY,
    "Tarvo_Binary_gen0": FORCES_AND_TORQUES_ONLY,
    "Tarvo_Socket": FORCES_AND_TORQUES_ONLY,
    "CANopen_over_EtherCAT": FORCES_AND_TORQUES_ONLY,
    "CANopen_over_EtherCAT_gen0": "In CANopen_over_EtherCAT_gen0, only the 'invalid' bit of the "
                                  "status field is supported, the rest of the bits will be set to 0",
}
ANSI_COLOUR = re.compile(r"\x1b\[[0-9;]*m")


def readme_section(heading):
    """The lines of a README section, up to the next heading of its level."""
    with open(ENV["FTBRIDGE_README"], encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    start = lines.index(heading)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
               len(lines))
    return lines[start + 1:end]


def fenced_blocks(lines, language):
    """The text between the fences of each ```language block, as a file
    holding it would read."""
    blocks = []
    fence = None
    for line in lines:
        if fence is None:
            if line.startswith("```"):
                fence, body = line[3:], []
        elif line == "```":
            if fence == language:
                blocks.append("".join(text + "\n" for text in body))
            fence = None
        else:
            body.append(line)
    return blocks


def read_file(path):
    with open(path, encoding="utf-8") as stream:
        return stream.read()


class ReadmeListingTest(unittest.TestCase):
    """The README's example program and its CMake lines are the consumer
    project that the installed tree is tested with, byte for byte."""

    def test_program_and_cmake_lines_are_the_consumer_project(self):
        section = readme_section(README_LIBRARY_SECTION)
        for language, name in (("cpp", "main.cpp"), ("cmake", "CMakeLists.txt")):
            with self.subTest(listing=name):
                blocks = fenced_blocks(section, language)
                self.assertEqual(len(blocks), 1, "one ```%s listing in the section" % language)
                self.assertEqual(blocks[0], read_file(os.path.join(CONSUMER, name)))

    def test_one_configuration_per_interface(self):
        blocks = fenced_blocks(readme_section(README_CONFIGURATION_SECTION), "json")
        names = [json.loads(block)["driver_config"]["communication_interface_name"]
                 for block in blocks]
        self.assertEqual(sorted(names), sorted(INTERFACES))


SOURCE = os.path.dirname(os.path.dirname(HERE))
README_REMOVAL = "Remove, as root"


def readme_removal_command():
    """The README's command that removes the installed files from the
    prefix, its continued lines joined."""
    with open(ENV["FTBRIDGE_README"], encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith(README_REMOVAL))
    command = None
    for line in lines[start + 1:]:
        text = line.strip()
        if command is None and text.startswith("cd "):
            command = ""
        if command is not None:
            command += text[:-1] + " " if text.endswith("\\") else text
            if not text.endswith("\\"):
                return command
    raise AssertionError("no removal command after " + README_REMOVAL)


def unit_settings(path):
    settings = {}
    with open(path) as stream:
        for line in stream:
            line = line.strip()
            if line and not line.startswith(("#", "[")):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ftbridge_install_")
        cls.prefix = os.path.join(cls.scratch, "prefix")
        run([ENV["CMAKE_COMMAND"], "--install", ENV["FTBRIDGE_BUILD_DIR"], "--prefix", cls.prefix])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, True)

    def installed(self, relative):
        return os.path.join(self.prefix, relative)

    def find(self, name):
        for folder, _, files in os.walk(self.prefix):
            if name in files:
                return os.path.join(folder, name)
        self.fail("%s not installed" % name)

    def test_library_headers_and_package(self):
        self.find("libtarvo.a")
        for header in ("tarvo_driver.hpp", "sensor_frame.hpp", "driver_state.hpp"):
            self.assertTrue(os.path.isfile(self.installed("include/tarvo/" + header)), header)
        # Only the public headers: the library's own stay in the source tree.
        self.assertEqual(sorted(os.listdir(self.installed("include"))), ["tarvo"])
        self.find("tarvoConfig.cmake")
        self.find("tarvoConfigVersion.cmake")

    @unittest.skipUnless(shutil.which("nm"), "nm is not installed")
    def test_library_and_header_carry_no_test_seam(self):
        # The tests build drivers around their doubles through the Bus that
        # takes a handler maker, a part of the library; nothing of the tests'
        # own (their doubles, the stand-in master, a handler chosen through
        # global state) is in it, and the installed headers name none of it.
        symbols = run(["nm", "-C", self.find("libtarvo.a")]).stdout
        self.assertIn("tarvo::TarvoDriver::tare()", symbols)
        for name in ("Seam", "tarvo::test::", "soem_standin", "currentMaker", "activeMaker"):
            self.assertNotIn(name, symbols)
        for folder, _, files in os.walk(self.installed("include")):
            for name in files:
                with open(os.path.join(folder, name)) as stream:
                    text = stream.read()
                self.assertIsNone(re.search(r"Seam|HandlerMaker|\bBus\b|\btests?\b", text), name)

    def test_package_names_only_the_library_and_its_master(self):
        folder = os.path.dirname(self.find("tarvoTargets.cmake"))
        texts = {}
        for name in os.listdir(folder):
            if name.startswith("tarvoTargets"):
                with open(os.path.join(folder, name)) as stream:
                    texts[name] = stream.read()
        imported = set(re.findall(r"^add_library\((\S+) \w+ IMPORTED\)$",
                                  texts["tarvoTargets.cmake"], re.M))
        expected = {"tarvo::tarvo", "tarvo::tarvo_ethercat_master"}
        allowed_links = {"Threads::Threads"}
        allowed_folders = {"${_IMPORT_PREFIX}/include"}
        if ENV["FTBRIDGE_ETHERCAT_MASTER"] == "SOEM":
            allowed_links |= {ENV["FTBRIDGE_SOEM_LIBRARY"], "rt"}
            allowed_folders.add(ENV["FTBRIDGE_SOEM_INCLUDE_DIR"])
        else:
            expected.add("tarvo::ethercat_no_master")
        self.assertEqual(imported, expected)
        allowed_links |= expected
        for name, text in sorted(texts.items()):
            for word in ("standin", "simulated", "ethercat_slave", "gtest"):
                self.assertNotIn(word, text.lower(), name)
            for target, properties in exported_properties(text).items():
                self.assertIn(target, imported, name)
                for item in link_items(properties.get("INTERFACE_LINK_LIBRARIES", "")):
                    self.assertIn(item, allowed_links, target)
                for key, value in properties.items():
                    if key.endswith("INCLUDE_DIRECTORIES"):
                        for folder_name in filter(None, value.split(";")):
                            self.assertIn(folder_name, allowed_folders, target)
                    elif key.startswith("IMPORTED_LOCATION"):
                        self.assertTrue(value.startswith("${_IMPORT_PREFIX}/lib"), value)

    def test_services_and_template(self):
        for program in ("ftbridge", "ftbridge-serial"):
            mode = os.stat(self.installed("bin/" + program)).st_mode
            self.assertTrue(mode & stat.S_IXUSR, program)
        with open(self.installed("share/ftbridge/tarvo_binary.json")) as installed, \
                open(ENV["FTBRIDGE_TEMPLATE"]) as shipped:
            self.assertEqual(json.load(installed), json.load(shipped))

    def test_units_name_the_installed_files(self):
        units = self.installed("lib/systemd/system")
        for program, state in (("ftbridge", "ftbridge"), ("ftbridge-serial", "ftbridge-serial")):
            settings = unit_settings(os.path.join(units, program + ".service"))
            self.assertEqual(settings["ExecStart"], [self.installed("bin/" + program)])
            self.assertEqual(settings["WorkingDirectory"], ["/var/lib/" + state])
            self.assertEqual(settings["StateDirectory"], [state])
            self.assertEqual(settings["KillSignal"], ["SIGINT"])
            self.assertEqual(settings["Restart"], ["on-failure"])
            self.assertIn("2", settings["SuccessExitStatus"][0].split())
        seed = unit_settings(os.path.join(units, "ftbridge.service"))["ExecStartPre"][0]
        self.assertIn(self.installed("share/ftbridge/tarvo_binary.json"), seed)

    def unit(self, name):
        return os.path.join(self.prefix, "lib/systemd/system", name)

    def test_readme_removal_leaves_nothing_of_the_install(self):
        """The README's removal command, run in a prefix of its own, leaves
        only the four folders a fresh prefix has, empty; then, in a prefix
        where another program has a unit too, it keeps that one's folder."""
        command = readme_removal_command()
        self.assertTrue(command.startswith("cd /usr/local && "), command)
        prefix = os.path.join(self.scratch, "removal")
        removal = ["bash", "-c", "cd %s && %s" % (shlex.quote(prefix),
                                                  command[len("cd /usr/local && "):])]
        run([ENV["CMAKE_COMMAND"], "--install", ENV["FTBRIDGE_BUILD_DIR"], "--prefix", prefix])
        run(removal)
        left = [os.path.relpath(os.path.join(folder, name), prefix)
                for folder, folders, files in os.walk(prefix) for name in folders + files]
        self.assertEqual(sorted(left), ["bin", "include", "lib", "share"])

        run([ENV["CMAKE_COMMAND"], "--install", ENV["FTBRIDGE_BUILD_DIR"], "--prefix", prefix])
        with open(os.path.join(prefix, "lib/systemd/system/other.service"), "w") as stream:
            stream.write("[Unit]\n")
        run(removal)
        left = [os.path.relpath(os.path.join(folder, name), prefix)
                for folder, folders, files in os.walk(prefix) for name in folders + files]
        self.assertEqual(sorted(left), ["bin", "include", "lib", "lib/systemd",
                                        "lib/systemd/system", "lib/systemd/system/other.service",
                                        "share"])

    def test_an_absolute_unit_folder_is_taken_as_given(self):
        """A build configured with an absolute unit folder writes its units
        there (under DESTDIR), naming the programs under the prefix."""
        build = os.path.join(self.scratch, "absolute_units_build")
        run([ENV["CMAKE_COMMAND"], "-S", SOURCE, "-B", build, "-DFTBRIDGE_BUILD_TESTS=OFF",
             "-DFTBRIDGE_BUILD_BENCHMARKS=OFF", "-DFTBRIDGE_SYSTEMD_UNIT_DIR=/etc/systemd/system"],
            timeout=120)
        root = os.path.join(self.scratch, "absolute_units_root")
        run([ENV["CMAKE_COMMAND"], "--install", build, "--component", "systemd_units",
             "--prefix", "/opt/ftbridge"], env=dict(ENV, DESTDIR=root))
        units = os.path.join(root, "etc/systemd/system")
        self.assertEqual(sorted(os.listdir(units)), sorted(UNITS))
        self.assertEqual(os.listdir(root), ["etc"])
        for program in ("ftbridge", "ftbridge-serial"):
            settings = unit_settings(os.path.join(units, program + ".service"))
            self.assertEqual(settings["ExecStart"], ["/opt/ftbridge/bin/" + program])

    def test_units_grant_the_least_the_services_need(self):
        granted = {
            "ftbridge.service": {"CapabilityBoundingSet": ["CAP_NET_RAW"],
                                 "AmbientCapabilities": ["CAP_NET_RAW"],
                                 "DeviceAllow": ["char-ttyACM rw"]},
            "ftbridge-serial.service": {"CapabilityBoundingSet": [""],
                                        "DeviceAllow": ["char-ttyUSB rw"]},
        }
        for name in UNITS:
            settings = unit_settings(self.unit(name))
            for key, value in dict(granted[name], DynamicUser=["yes"], User=None,
                                   SupplementaryGroups=["dialout"], NoNewPrivileges=["yes"],
                                   ProtectSystem=["strict"], ProtectHome=["yes"],
                                   PrivateTmp=["yes"], DevicePolicy=["closed"],
                                   PrivateDevices=None,
                                   SystemCallFilter=["@system-service"]).items():
                self.assertEqual(settings.get(key), value, "%s: %s" % (name, key))
            if name != "ftbridge.service":
                self.assertNotIn("AmbientCapabilities", settings)
            families = settings["RestrictAddressFamilies"][0].split()
            self.assertEqual("AF_PACKET" in families, name == "ftbridge.service", name)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_installed_units_verify_and_rate_at_most_the_limit(self):
        paths = [self.unit(name) for name in UNITS]
        # verify loads the units as a manager would, offline: the programs
        # they name must exist, so the installed tree is what it checks.
        result = run(["systemd-analyze", "verify"] + paths, timeout=60)
        self.assertEqual((result.stdout, result.stderr), ("", ""))
        for path in paths:
            result = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", path],
                         timeout=60)
            rating = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
            self.assertIsNotNone(rating, result.stdout[-500:])
            self.assertLessEqual(float(rating.group(1)), EXPOSURE_LIMIT,
                                 "%s:\n%s" % (path, result.stdout))

    def start_preparation(self, name, state):
        """What the unit runs before the service, as the service's user in
        its state directory."""
        for command in unit_settings(self.unit(name)).get("ExecStartPre", []):
            run(["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups",
                 "--"] + shlex.split(command), cwd=state)

    def test_first_start_seeds_the_template_and_each_start_keeps_the_last_log(self):
        os.chmod(self.scratch, 0o755)
        shipped = self.installed("share/ftbridge/tarvo_binary.json")
        for name in UNITS:
            state = os.path.join(self.scratch, "state-" + name)
            os.mkdir(state)
            os.chown(state, NOBODY, NOBODY)
            log = os.path.join(state, "hgn_debug_output.txt")
            template = os.path.join(state, "tarvo_binary.json")

            self.start_preparation(name, state)
            self.assertEqual(os.path.exists(template), name == "ftbridge.service", name)
            if os.path.exists(template):
                with open(template) as copy, open(shipped) as original:
                    self.assertEqual(copy.read(), original.read())
                with open(template, "w") as edited:
                    edited.write("{}")
            self.assertFalse(os.path.exists(log + ".1"))
            for run_text in ("first run\n", "second run\n"):
                with open(log, "w") as stream:
                    stream.write(run_text)
                self.start_preparation(name, state)
                self.assertFalse(os.path.exists(log), name)
                with open(log + ".1") as kept:
                    self.assertEqual(kept.read(), run_text, name)
            if os.path.exists(template):
                with open(template) as kept:
                    self.assertEqual(kept.read(), "{}", "the edited template was replaced")

    consumer_program = None

    def consumer(self):
        """The consumer project, configured and built once against the
        installed tree, with every warning an error; neither CMake nor the
        compiler may warn."""
        if InstalledTree.consumer_program is None:
            build = os.path.join(self.scratch, "consumer-build")
            configure = [ENV["CMAKE_COMMAND"], "-S", CONSUMER, "-B", build,
                         "-DCMAKE_PREFIX_PATH=" + self.prefix,
                         "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON"]
            flags = {"CMAKE_CXX_FLAGS": " -Wall -Wextra -Werror"}
            for name in ("CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS",
                         "CMAKE_BUILD_TYPE", "CMAKE_TOOLCHAIN_FILE"):
                value = ENV.get("CONSUMER_" + name, "") + flags.get(name, "")
                if value.strip():
                    configure.append("-D%s=%s" % (name, value.strip()))
            result = run(configure)
            self.assertIn("tarvo %s from %s" % (built_version(), self.prefix), result.stdout)
            self.assertNotIn("CMake Warning", result.stdout + result.stderr)
            self.assertEqual(result.stderr, "")
            result = run([ENV["CMAKE_COMMAND"], "--build", build])
            self.assertNotIn("warning", (result.stdout + result.stderr).lower())
            InstalledTree.consumer_program = os.path.join(build, "read_sensor")
        return InstalledTree.consumer_program

    def run_consumer(self, *arguments):
        return subprocess.run(emulation.command(self.consumer(), *arguments),
                              capture_output=True, text=True, timeout=60)

    def test_consumer_project_tares_and_reads_frames(self):
        program = self.consumer()
        link = os.path.join(self.scratch, "ttyACM_sim")
        sensor = subprocess.Popen(
            emulation.command(ENV["FTBRIDGE_SENSOR_SIM"], "--link", link,
                              "--wrench", ",".join(map(str, WRENCH))),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        try:
            self.assertTrue(sensor.stdout.readline(), "the simulated sensor did not start")
            deadline = time.monotonic() + 10
            while not os.path.exists(link) and time.monotonic() < deadline:
                time.sleep(0.02)
            with open(ENV["FTBRIDGE_TEMPLATE"]) as stream:
                config = json.load(stream)
            config["driver_config"]["communication_interface_params"]["com_port"] = link
            config_path = os.path.join(self.scratch, "sensor.json")
            with open(config_path, "w") as stream:
                json.dump(config, stream)
            self.assertTrue(os.path.exists(program))
            result = self.run_consumer(config_path, "500")
        finally:
            sensor.terminate()
            sensor.wait(10)
            sensor.stdout.close()
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        lines = result.stderr.splitlines()
        self.assertEqual(lines[0], "read_sensor: tarvo " + built_version())
        self.assertIn("read_sensor: state ACTIVE", lines)
        wrench = [line for line in lines if line.startswith("read_sensor: wrench ")]
        self.assertEqual(len(wrench), 2, lines)
        # The tare measured the sensor's constant wrench, so the reads are
        # its zeros.
        log = ANSI_COLOUR.sub("", result.stdout)
        self.assertIn("Software wrench offset: force [1.000000, 2.000000, 3.000000], "
                      "torque [0.500000, 0.250000, 0.125000]", log)
        for got in map(float, wrench[-1].split()[2:8]):
            self.assertAlmostEqual(got, 0.0, places=3)
        # The driver's own log lines reach the user's standard output.
        self.assertIn("Driver class destroyed", log)
        # It deactivates before it shuts down, so its end has no WARN line.
        self.assertNotIn("Attempting to shutdown from ACTIVE state", log)
        self.assert_explained_by_the_readme(result)

    def assert_explained_by_the_readme(self, result):
        """Every WARN and ERROR line of the library stands in the README's
        messages table."""
        self.assertEqual(unexplained(ENV["FTBRIDGE_README"],
                                     library_warnings_and_errors(result.stdout)), [],
                         "not in the README's messages table")

    def assert_ends_with_a_message(self, result, message):
        self.assertEqual(result.returncode, 1, result.stderr + result.stdout)
        self.assertNotIn("terminate called", result.stderr)
        self.assertEqual(result.stderr.splitlines()[-1], "read_sensor: " + message,
                         result.stderr)
        self.assert_explained_by_the_readme(result)

    def test_consumer_without_a_sensor_ends_with_a_message(self):
        config = json.loads(read_file(ENV["FTBRIDGE_TEMPLATE"]))
        config["driver_config"]["communication_interface_params"]["com_port"] = \
            os.path.join(self.scratch, "no_such_port")
        path = os.path.join(self.scratch, "no_sensor.json")
        with open(path, "w") as stream:
            json.dump(config, stream)
        self.assert_ends_with_a_message(self.run_consumer(path),
                                        "Failed to open communication with the sensor")
        self.assert_ends_with_a_message(self.run_consumer(path + ".missing"),
                                        "Failed to open configuration file: %s.missing" % path)

    def test_services_without_a_sensor_end_with_messages_the_readme_explains(self):
        for program in ("ftbridge", "ftbridge-serial"):
            with self.subTest(program=program):
                workdir = tempfile.mkdtemp(dir=self.scratch)
                shutil.copy(self.installed("share/ftbridge/tarvo_binary.json"), workdir)
                result = subprocess.run(emulation.command(self.installed("bin/" + program)),
                                        cwd=workdir, capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr + result.stdout)
                lines = result.stderr.splitlines()
                self.assertTrue(lines, "no message on standard error")
                self.assertEqual(unexplained(ENV["FTBRIDGE_README"],
                                             lines + library_warnings_and_errors(result.stdout)),
                                 [], "not in the README's messages table")

    def test_readme_configurations_parse_without_a_warning(self):
        """Each README configuration as it stands, on a machine without its
        sensor: parsed without a WARN line, then the one WARN line the README
        names, then the clear end."""
        blocks = fenced_blocks(readme_section(README_CONFIGURATION_SECTION), "json")
        self.assertEqual(len(blocks), len(INTERFACES))
        for block in blocks:
            name = json.loads(block)["driver_config"]["communication_interface_name"]
            with self.subTest(interface=name):
                path = os.path.join(self.scratch, name + ".json")
                with open(path, "w") as stream:
                    stream.write(block)
                result = self.run_consumer(path)
                log = ANSI_COLOUR.sub("", result.stdout).splitlines()
                parsed = "[tarvo_INFO] Configuration file has been parsed successfully"
                self.assertIn(parsed, log, result.stdout)
                self.assertEqual([line for line in log[:log.index(parsed)]
                                  if not line.startswith("[tarvo_INFO]")], [])
                self.assertEqual([line for line in log[log.index(parsed):]
                                  if line.startswith("[tarvo_WARN]")],
                                 ["[tarvo_WARN] " + CONFIGURATION_WARNING[name]])
                self.assert_ends_with_a_message(result,
                                                "Failed to open communication with the sensor")


if __name__ == "__main__":
    unittest.main(verbosity=2)
