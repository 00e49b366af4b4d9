"""The domain test follows urllib.parse.urlsplit(url).netloc.lower(), checked against urllib itself."""

from urllib.parse import urlsplit

from hypothesis import example, given, settings
from hypothesis import strategies as st

from tarvik.seller_sprite_legacy.scraping import netcapture

from .conftest import GOOD_PAYLOADS, FakeResponse, run_now

# Characters that steer urlsplit: separators, brackets, userinfo and port marks, the blanks it
# strips or removes, and non-ASCII letters (one that NFKC-normalises to "a/c", one that
# lower-cases to two characters, a full-width slash).
TRICKY = ":/?#[]@.%+-_ \t\r\n\x00\x1fAaZz09" + "ü℀İ／"
schemes = st.sampled_from(["", "http:", "https:", "HTTPS:", "h-t.t+p:", "1http:", ":", "a b:", " https:", "\thttps:"])
slashes = st.sampled_from(["//", "/", "", "///", "\\\\", "/\t/"])
hosts = st.sampled_from(
    [
        "www.sellersprite.com",
        "API.SellerSprite.COM",
        "sellersprite.co",
        "example.com",
        "",
        "[::1]",
        "[v1.x]",
        "[::1",
        "::1]",
        "[127.0.0.1]",
        "sellersprite.com\u2100",
        "xn--sellersprite.com",
        "SELLERSPRITE.COM.",
    ]
)
userinfos = st.sampled_from(["", "user@", "user:pw@", "a@b@", "sellersprite.com@"])
ports = st.sampled_from(["", ":443", ":", ":abc"])
rests = st.text(alphabet=TRICKY + "sellrpit.com", max_size=12)
structured = st.builds(lambda *parts: "".join(parts), schemes, slashes, userinfos, hosts, ports, rests)
anything = st.text(alphabet=TRICKY + "sellersprite.com", max_size=40)


def captured(url, domain):
    """Whether a capture with an empty keyword asks for the body under `domain`; the error if it raises."""
    saved = netcapture.SELLERSPRITE_DOMAIN
    netcapture.SELLERSPRITE_DOMAIN = domain
    try:
        recorder = netcapture.SellerSpriteApiRecorder()
        response = FakeResponse(url, GOOD_PAYLOADS["frequency"])
        run_now(recorder.capture_json_response(response, section="frequency", url_keyword=""))
        return response.json_calls == 1
    except ValueError as error:
        return type(error)
    finally:
        netcapture.SELLERSPRITE_DOMAIN = saved


@settings(max_examples=200, deadline=None)
@given(st.one_of(structured, anything))
@example("https://[::1/x")
@example("http://sellersprite.com\u2100/")
@example("//user@www.sellersprite.com:8443/a?b#c")
@example("HTTPS://WWW.SELLERSPRITE.COM")
def test_domain_test_matches_urlsplit(url):
    try:
        netloc = urlsplit(url).netloc.lower()
    except ValueError:
        assert captured(url, "sellersprite.com") is ValueError
        return
    # Probes around the host's netloc: a longer or shorter span found here would differ on one of them.
    probes = {netloc, "sellersprite.com", "", url.lower()}
    probes |= {netloc + c for c in "/?#:@.[]x"} | {c + netloc for c in "/:@[x"}
    probes |= {netloc[1:], netloc[:-1]}
    for probe in sorted(probes):
        assert captured(url, probe) is (probe in netloc), (url, probe, netloc)
