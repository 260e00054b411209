#!/usr/bin/env python3
"""Prints the communication interface a driver-configuration template names
(driver_config.communication_interface_name), for run.sh to pick its route.
A template it cannot read gets one line on standard error that names the file
and what is wrong, and nothing on standard output; the status is 0 either way.

    template_interface.py TEMPLATE
"""
import json
import sys


def refuse_constant(name):
    # Python takes NaN and Infinity; JSON, and so the service, does not.
    raise ValueError("%s is no JSON value" % name)


def interface_of(path):
    """(interface name, None) or (None, what is wrong)."""
    try:
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream, parse_constant=refuse_constant)
    except OSError as error:
        return None, "cannot open it: %s" % (error.strerror or error)
    except RecursionError:
        return None, "not valid JSON: nested too deeply"
    except ValueError as error:
        return None, "not valid JSON: %s" % error
    config = document.get("driver_config") if isinstance(document, dict) else None
    name = config.get("communication_interface_name") if isinstance(config, dict) else None
    if not isinstance(name, str):
        return None, "it has no text driver_config.communication_interface_name"
    return name, None


def main():
    path = sys.argv[1]
    name, problem = interface_of(path)
    if problem is None:
        print(name)
    else:
        print("run: %s: %s; the route follows the /dev/ttyACM devices alone"
              % (path, " ".join(problem.split())), file=sys.stderr)


if __name__ == "__main__":
    main()
