"""Which URLs may carry a bearer token."""

from __future__ import annotations

import pytest

from tallowmere.security.transport import validate_bearer_transport_url


@pytest.mark.parametrize(
    "url",
    ["https://signals.example.com/api/", "HTTPS://Signals.Example.com:8443/", "http://LOCALHOST:8000/",
     "http://127.255.0.9/", "http://[::1]:8080/"],
)
def test_accepted(url: str) -> None:
    assert validate_bearer_transport_url(url) is None


@pytest.mark.parametrize(
    ("url", "reason"),
    [
        ("http://signals.example.com/", "plain http is allowed only to a loopback host"),
        ("http://localhost.evil.example/", "loopback"),
        ("http://[::ffff:127.0.0.1]/", "loopback"),
        ("http://127.1/", "loopback"),
        ("ftp://signals.example.com/", "scheme is 'ftp'"),
        ("signals.example.com/api", "no scheme"),
        ("https://signals.example.com@evil.example/", "user information"),
        ("http://user@localhost/", "user information"),
        ("https://:443/", "no host"),
        ("https://signals.example.com:99999/", "port"),
        ("https://[::1/", "cannot be parsed"),
        ("http://127.0.0.1\t@evil.example/", "whitespace or control"),
    ],
)
def test_refused_with_reason_every_time(url: str, reason: str) -> None:
    for _ in range(2):  # the second check is answered from the verdict cache
        with pytest.raises(ValueError, match="refusing to send a bearer token") as caught:
            validate_bearer_transport_url(url)
        assert reason in str(caught.value)


def test_refusal_does_not_echo_credentials() -> None:
    with pytest.raises(ValueError) as caught:
        validate_bearer_transport_url("https://agent:hunter2@signals.example.com/")
    assert "hunter2" not in str(caught.value)


@pytest.mark.parametrize("url", [None, b"https://signals.example.com/"])
def test_non_text_is_a_type_error(url: object) -> None:
    with pytest.raises(TypeError, match="must be a str"):
        validate_bearer_transport_url(url)  # type: ignore[arg-type]
