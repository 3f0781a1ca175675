"""A small Debug Adapter Protocol client over a socket, for the tests.

Every wait has a guard: a hang fails with what was awaited and what came.
"""

import json
import socket
import time

GUARD_SECONDS = 60


class Hang(AssertionError):
    pass


class DapClient:
    def __init__(self, port, name):
        self.name = name
        self._socket = socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS)
        self._buffer = b""
        self._seq = 0
        self._unclaimed = []  # read while waiting for something else
        self.received = []  # every message, for the failure report

    def close(self):
        """Ends the debug session as a client does, so that the adapter ends too."""
        try:
            self.send("disconnect")
        except OSError:
            pass
        self._socket.close()

    def send(self, command, **arguments):
        self._seq += 1
        body = json.dumps({"seq": self._seq, "type": "request", "command": command,
                           "arguments": arguments}).encode()
        self._socket.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return self._seq

    def _read_message(self, deadline):
        while True:
            header, found, rest = self._buffer.partition(b"\r\n\r\n")
            if found:
                length = next(int(line.split(b":")[1]) for line in header.split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                if len(rest) >= length:
                    self._buffer = rest[length:]
                    message = json.loads(rest[:length])
                    self.received.append(message)
                    return message
            self._socket.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = self._socket.recv(65536)
            if not chunk:
                raise Hang(f"{self.name}: the adapter closed the connection")
            self._buffer += chunk

    def wait(self, matches, what):
        for message in self._unclaimed:
            if matches(message):
                self._unclaimed.remove(message)
                return message
        deadline = time.monotonic() + GUARD_SECONDS
        try:
            while True:
                message = self._read_message(deadline)
                if matches(message):
                    return message
                self._unclaimed.append(message)
        except (socket.timeout, TimeoutError):
            raise Hang(f"{self.name}: no {what} within {GUARD_SECONDS} s; received:\n"
                       + "\n".join(json.dumps(m)[:300] for m in self.received)) from None

    def event(self, name):
        return self.wait(lambda m: m["type"] == "event" and m["event"] == name,
                         f"event {name!r}")

    def response(self, seq, command):
        response = self.wait(lambda m: m["type"] == "response" and m["request_seq"] == seq,
                             f"response to {command!r}")
        if not response["success"]:
            raise AssertionError(f"{self.name}: {command} failed: {response.get('message')}")
        return response.get("body", {})

    def request(self, command, **arguments):
        return self.response(self.send(command, **arguments), command)

    def attach(self, configuration, breakpoints):
        """Attaches with `configuration`, sets `breakpoints` ({path: [line]})
        and lets the program run on."""
        self.request("initialize", clientID="norvale-test", adapterID="debugpy",
                     pathFormat="path", linesStartAt1=True, columnsStartAt1=True)
        attached = self.send("attach", **configuration)
        self.event("initialized")
        for path, lines in breakpoints.items():
            body = self.request("setBreakpoints", source={"path": path},
                                breakpoints=[{"line": line} for line in lines])
            assert all(b["verified"] for b in body["breakpoints"]), body
        self.request("configurationDone")
        self.response(attached, "attach")

    def stopped(self, reason):
        """Waits until a thread stops for `reason`; its thread ID and top frame."""
        body = self.wait(lambda m: m["type"] == "event" and m["event"] == "stopped",
                         f"stop ({reason})")["body"]
        assert body["reason"] == reason, body
        thread = body["threadId"]
        frame = self.request("stackTrace", threadId=thread, levels=1)["stackFrames"][0]
        return thread, frame

    def evaluate(self, frame, expression):
        return self.request("evaluate", expression=expression, frameId=frame["id"],
                            context="repl")["result"]
