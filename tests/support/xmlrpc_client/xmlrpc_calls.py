#!/usr/bin/env python3
"""Makes XML-RPC calls with Python's own client over HTTP.

Usage: xmlrpc_calls.py URL < calls.json
calls.json is a list of {"method": name, "params": [...]}; JSON integers go
out as <int>, numbers with a point as <double>, true/false as <boolean>.
Prints one JSON list: {"result": value} or {"fault": code, "message": text}
per call, in order.
"""
import json
import sys
import xmlrpc.client


def call_all(url, calls, timeout=60):
    import socket
    socket.setdefaulttimeout(timeout)
    proxy = xmlrpc.client.ServerProxy(url, allow_none=False)
    answers = []
    for call in calls:
        method = call["method"]
        params = call.get("params", [])
        try:
            result = getattr(proxy, method)(*params)
            answers.append({"result": result})
        except xmlrpc.client.Fault as fault:
            answers.append({"fault": fault.faultCode, "message": fault.faultString})
    return answers


def main():
    url = sys.argv[1]
    calls = json.load(sys.stdin)
    json.dump(call_all(url, calls), sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
