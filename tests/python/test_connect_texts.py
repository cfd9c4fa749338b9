"""Texts of failed connects that named nothing, or too much: a proxy of another kind
that closes the connection, and a piece of a password after an unquoted ';'."""

import socket
import threading

import pytest

from conftest import bounded


def test_a_proxy_that_closes_on_the_connect_request_is_named(tessaly):
    # A SOCKS proxy given the HTTP CONNECT of the proxy keys closes the connection: the
    # error's text was ''.
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def serve():
        listener.settimeout(20)
        try:
            peer, _ = listener.accept()
        except OSError:
            return
        with peer:
            # The whole request, so that the close is no reset.
            peer.settimeout(20)
            request = b""
            while b"\r\n\r\n" not in request:
                piece = peer.recv(4096)
                if not piece:
                    break
                request += piece
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        outcome = bounded(lambda: tessaly.connect(
            "Data Source=db.example;Port=1433;User ID=u;Password=p;Connection Timeout=10;"
            f"Proxy Host Name=127.0.0.1;Proxy Port={port}"), 30)
    finally:
        thread.join(20)
        listener.close()
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    assert f"The proxy on host '127.0.0.1' port {port} closed the connection without answering the HTTP " \
        "CONNECT request (is it an HTTP proxy?)" in str(error), error


@pytest.mark.parametrize("text,key", [("PWD=Secret;Tail", "PWD"), ("Server=h;Password=ab;cd=1", "Password")])
def test_an_unknown_key_after_a_secret_is_not_echoed(tessaly, text, key):
    with pytest.raises(tessaly.Error) as info:
        tessaly.connect(text)
    message = str(info.value)
    assert "Tail" not in message and "cd" not in message, message
    assert f"the key after the value of {key}" in message and f'{key}="a;b"' in message, message


@pytest.mark.parametrize("text,key,secret", [
    ("PWD=abc;Timeout=Tail", "Command Timeout", "PWD"),
    ("Server=h;Password=ab;Port=x1", "Port", "Password"),
    ("PWD=abc;Encrypt=maybeTail", "Use Encryption for Data", "PWD"),
    ("SSH Password=p;Connection Timeout=Tail", "Connection Timeout", "SSH Password"),
])
def test_a_known_keys_value_after_a_secret_is_not_echoed(tessaly, text, key, secret):
    # "... Command Timeout=Tail; 'Tail' is not a valid integer value": a piece of an
    # unquoted password holding ';'.
    with pytest.raises(tessaly.Error) as info:
        tessaly.connect(text)
    message = str(info.value)
    assert "Tail" not in message and "x1" not in message, message
    # One blank after the colon, as the README prints it (there were three).
    assert message.startswith(f"Invalid connection parameter or value: {key}, the key after the value of "
                              f"{secret}: its value is not shown") and f'{secret}="a;b"' in message, message


@pytest.mark.parametrize("road", ["", ";Use Http=True;Http Url=http://127.0.0.1:9/tunnel.php"],
                         ids=["tcp", "http-tunnel"])
def test_a_refused_proxy_is_named_as_the_proxy(tessaly, road):
    # It read "Cannot connect to server on host '127.0.0.1'", as if the server refused.
    from conftest import free_port

    port = free_port()
    outcome = bounded(lambda: tessaly.connect(
        "Data Source=db.example;Port=1433;User ID=u;Password=p;Connection Timeout=5;"
        f"Proxy Host Name=127.0.0.1;Proxy Port={port}" + road), 60)
    error = outcome.get("error")
    assert isinstance(error, tessaly.OperationalError), outcome
    assert f"Cannot connect to the proxy on host '127.0.0.1' port {port}: Connection refused (errno 111)" \
        in str(error), error
