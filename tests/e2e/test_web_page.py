"""The launcher page in a real Chromium against the real agent: tiles from labelled running containers
that follow /apps within one poll, reverse order without invisible apps, pages of 24, 20 and 16 tiles
by screen class, the online indicator, the full-screen frame and the new-tab rule. One screenshot per
screen class is kept under the build folder (browser-screenshots/)."""
import json
import os
import re
import time
import urllib.parse

import pytest

from browser import Browser
from client import FakeCloud
from fake_engine import FakeEngine, app_labels, container
from helpers import wait_until
from web_util import REFUSED, Containers, docker, request, start_web_agent

BUILD_DIR = os.environ.get("QRV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build-test"))
SHOTS = os.path.join(BUILD_DIR, "browser-screenshots")
ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."

DESKTOP = dict(width=1440, height=900)
TABLET = dict(width=820, height=1180)
PHONE = dict(
    width=390, height=844, mobile=True,
    user_agent="Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0 Mobile Safari/537.36")
TABLET_UA = dict(
    width=1280, height=800, mobile=True,
    user_agent="Mozilla/5.0 (Linux; Android 14; SM-X710) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0 Safari/537.36")

TILES = "[...document.querySelectorAll('.pages .tile:not(.tile-placeholder)')].map(t => t.getAttribute('aria-label'))"
PAGES = ("[...document.querySelectorAll('.pages .page')].map(p => "
         "[p.querySelectorAll('.tile:not(.tile-placeholder)').length, p.querySelectorAll('.tile-placeholder').length])")


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    b = Browser(str(tmp_path_factory.mktemp("browser") / "bridge.log"))
    yield b
    b.close()


@pytest.fixture
def engine():
    fake = FakeEngine()
    yield fake
    fake.close()


@pytest.fixture
def pages(browser):
    opened = []

    def open_page(**kind):
        page = browser.open(**kind)
        opened.append(page)
        return page

    yield open_page
    for page in opened:
        origin = page.eval(expr="location.origin")
        errors = [e for e in page.errors() if not foreign_load(e, origin)]
        page.close()
        assert errors == [], errors


def foreign_load(error, origin):
    """A resource that failed to load from another origin: on the shared engine, other tests' tiles
    carry icons from addresses nobody serves."""
    failed = re.fullmatch(r"console: Failed to load resource: .* \((\S+)\)", error)
    return bool(failed) and not failed.group(1).startswith(origin + "/")


@pytest.fixture
def containers():
    made = Containers()
    yield made
    made.remove_all()


def url(port, path="/"):
    return f"http://127.0.0.1:{port}{path}"


def tiles_of(page):
    return page.eval(expr=TILES)


def wait_tiles(page, check, timeout=10.0):
    """Polls the tiles shown until check(tiles) holds; gives the tiles."""
    return wait_until(lambda: tiles_of(page), timeout, "the tiles to match", period=0.05, accept=check, details=repr)


def open_paused(pages, port, **kind):
    """A page whose timers run only when the test moves its clock on: one run_clock(ms=3000) is
    exactly one poll of /apps."""
    page = pages(**kind)
    page.install_paused_clock()
    page.goto(url=url(port))
    return page


def numbered_apps(count):
    """Engine order App N ... App 1, so that the page (reverse order) shows App 01 first."""
    return [container(f"app{i}", app_labels(f"App {i:02d}", url=f"http://apps.local/{i}")) for i in range(count, 0, -1)]


def test_tiles_follow_labelled_running_containers(agent, containers, pages):
    token = containers.token
    containers.app(f"Alpha {token}")
    containers.app(f"Bravo {token}")
    containers.app(f"Hidden {token}", visible="false")
    port = start_web_agent(agent, online=False, device_name=f'"Hall {token}"')
    page = open_paused(pages, port, **DESKTOP)

    mine = lambda tiles: [t for t in tiles if token in t]  # noqa: E731 (other tests' apps may show too)
    tiles = wait_tiles(page, lambda t: len(mine(t)) == 2)
    assert mine(tiles) == [f"Alpha {token}", f"Bravo {token}"]  # oldest first: reverse of the engine's list
    assert page.eval(expr="document.title") == f"Hall {token}"
    assert page.eval(expr="document.querySelector('.device-name').textContent") == f"Hall {token}"

    # A container that starts shows after one poll; one that stops goes after one poll.
    charlie = containers.app(f"Charlie {token}")
    page.run_clock(ms=3000)
    tiles = wait_tiles(page, lambda t: f"Charlie {token}" in t)
    assert mine(tiles) == [f"Alpha {token}", f"Bravo {token}", f"Charlie {token}"]
    docker("stop", "-t", "0", charlie)
    page.run_clock(ms=3000)
    wait_tiles(page, lambda t: f"Charlie {token}" not in t)


def test_order_invisible_apps_and_default_icons(agent, engine, pages):
    icon = "/android-chrome-192x192.png"
    engine.set([
        container("c1", app_labels("Newest", url="http://x/1", icon=icon)),
        container("c2", app_labels("Invisible", url="http://x/2", visible=False)),
        container("c3", {**app_labels("Shouting", url="http://x/3"), "qrv.app.isVisible": "TRUE"}),
        container("c4", app_labels("Middle", url="http://x/4")),
        container("c5", {"qrv.app.appUrl": "http://x/5"}),  # no visibility label: not an app
        container("c6", app_labels("Oldest", url="http://x/6")),
        container("c7", app_labels("Stopped", url="http://x/7"), state="exited"),
    ])
    port = start_web_agent(agent, env={"DOCKER_HOST": engine.host}, online=False)
    page = pages(**DESKTOP)
    page.goto(url=url(port))
    tiles = wait_tiles(page, lambda t: len(t) == 3)
    assert tiles == ["Oldest", "Middle", "Newest"]
    assert page.eval(expr="document.title") == "Quorvel"
    icons = page.eval(expr="""[...document.querySelectorAll('.pages .tile:not(.tile-placeholder)')].map(t => {
        const img = t.querySelector('img');
        return img ? new URL(img.src).pathname : t.querySelector('.tile-icon--default .monogram').textContent; })""")
    assert icons == ["O", "M", icon]
    assert page.wait_for("document.querySelector('.tile img').complete && "
                         "document.querySelector('.tile img').naturalWidth") == 192
    assert page.eval(expr=PAGES) == [[3, 21]]


@pytest.mark.parametrize("kind, screen, per_page", [("desktop", "desktop", 24), ("tablet", "tablet", 20),
                                                    ("phone", "phone", 16), ("tablet-ua", "tablet", 20)])
def test_pages_by_screen_class(agent, engine, pages, kind, screen, per_page):
    engine.set(numbered_apps(50))
    port = start_web_agent(agent, env={"DOCKER_HOST": engine.host}, online=False)
    page = pages(**{"desktop": DESKTOP, "tablet": TABLET, "phone": PHONE, "tablet-ua": TABLET_UA}[kind])
    page.goto(url=url(port))
    wait_tiles(page, lambda t: len(t) == 50)
    assert page.eval(expr="document.querySelector('.launcher').dataset.screen") == screen
    full, rest = divmod(50, per_page)
    assert page.eval(expr=PAGES) == [[per_page, 0]] * full + [[rest, per_page - rest]]
    tiles = tiles_of(page)
    assert tiles == [f"App {i:02d}" for i in range(1, 51)]
    assert page.eval(expr="[...document.querySelectorAll('.tile-placeholder')]"
                     ".every(p => getComputedStyle(p).visibility === 'hidden')")
    # The first page's tiles all lie inside the window, none of the second page's.
    visible = """(() => { const r = []; for (const t of document.querySelectorAll('.pages .tile:not(.tile-placeholder)')) {
        const b = t.getBoundingClientRect();
        if (b.right > 0 && b.left < innerWidth && b.bottom > 0 && b.top < innerHeight) {
          if (b.bottom > innerHeight + 1 || b.top < -1) return 'clipped ' + t.getAttribute('aria-label');
          r.push(t.getAttribute('aria-label')); } } return r; })()"""
    page.wait_for("document.querySelector('.tile--shown')")
    assert page.eval(expr=visible) == tiles[:per_page]
    # To the next page: the dots everywhere, the arrow where it is shown.
    page.click(selector=".dot:nth-child(2)")
    page.wait_for(
        "Math.abs(document.querySelector('.pages').scrollLeft - document.querySelector('.pages').clientWidth) < 2")
    assert page.eval(expr=visible) == tiles[per_page:2 * per_page]
    assert page.eval(expr="document.querySelector('.dot[aria-current=true]').getAttribute('aria-label')") == "Page 2"


def test_screenshots_with_a_few_tiles(agent, engine, pages):
    def icon(body, a, b):
        svg = ("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'><defs><linearGradient id='g' x1='0' y1='0' "
               f"x2='1' y2='1'><stop offset='0' stop-color='{a}'/><stop offset='1' stop-color='{b}'/></linearGradient>"
               f"</defs><rect width='64' height='64' fill='url(#g)'/>{body}</svg>")
        return "data:image/svg+xml," + urllib.parse.quote(svg)

    white = "fill='none' stroke='white' stroke-width='4' stroke-linecap='round' stroke-linejoin='round'"
    apps = [
        ("Line Monitor", icon(f"<path d='M12 40l10-12 9 8 9-16 12 14' {white}/>", "#22d3ee", "#2563eb")),
        ("Camera Inspection",
         icon(f"<rect x='14' y='22' width='36' height='24' rx='5' {white}/>"
              f"<circle cx='32' cy='34' r='7' {white}/>", "#f472b6", "#9333ea")),
        ("Maintenance",
         icon(f"<path d='M38 16a10 10 0 0 0-12 13L15 40l6 6 11-11a10 10 0 0 0 13-12l-6 6-6-6z' {white}/>", "#fbbf24",
              "#ea580c")),
        ("Energy", icon(f"<path d='M35 12L20 36h12l-3 16 15-24H32z' {white}/>", "#a3e635", "#16a34a")),
        ("OEE Dashboard", "none"),
        ("Shift Handover", "none"),
        ("Quality Reports", "none"),
        ("Settings",
         icon(
             f"<circle cx='32' cy='32' r='8' {white}/><path d='M32 12v6M32 46v6M12 32h6M46 32h6"
             f"M18 18l4 4M42 42l4 4M46 18l-4 4M22 42l-4 4' {white}/>", "#94a3b8", "#475569")),
        ("Vision AI", "none"),
        ("Operator Guide", "none"),
    ]
    engine.set([
        container(f"s{i}", app_labels(name, url=f"http://apps.local/{i}", icon=ic))
        for i, (name, ic) in reversed(list(enumerate(apps)))
    ])
    port = start_web_agent(agent, env={"DOCKER_HOST": engine.host}, device_name='"Assembly Line 3"')
    agent.wait_for_line(ONLINE)
    for kind, spec in [("desktop", DESKTOP), ("tablet", TABLET), ("phone", PHONE)]:
        page = pages(**spec)
        page.goto(url=url(port))
        wait_tiles(page, lambda t: len(t) == len(apps))
        page.wait_for("document.querySelector('.status').dataset.state === 'online'")
        page.wait_for("[...document.querySelectorAll('.tile img')].every(i => i.complete) && "
                      "document.querySelectorAll('.tile--shown').length === %d" % len(apps))
        path = os.path.join(SHOTS, f"launcher-{kind}.png")
        page.screenshot(path=path)
        assert os.path.getsize(path) > 10000


def test_indicator_follows_state(agent, engine, pages):
    port = start_web_agent(agent, env={"DOCKER_HOST": engine.host})
    agent.wait_for_line(ONLINE)
    page = open_paused(pages, port, **DESKTOP)
    page.wait_for("document.querySelector('.status').dataset.state === 'online'")
    assert page.eval(expr="document.querySelector('.status').textContent.trim()") == "Online"

    cloud = FakeCloud(agent.agent_id)
    cloud.script("POST", "/agent/authenticate", REFUSED)
    agent.wait_for_line(AUTONOMOUS)
    assert request(port, "GET", "/state")[2] == b'{"state":"offline"}'
    page.run_clock(ms=29999)
    time.sleep(1)
    assert page.eval(expr="document.querySelector('.status').dataset.state") == "online"  # not polled yet
    page.run_clock(ms=1)
    page.wait_for("document.querySelector('.status').dataset.state === 'offline'")
    assert page.eval(expr="document.querySelector('.status').textContent.trim()") == "Offline"

    cloud.script(
        "POST", "/agent/authenticate", {
            "status": 200, "json": {
                "commandAndControlChannel": {
                    "channel": f"persistent/agent-{agent.agent_id}", "token": f"token-{agent.agent_id}"
                }
            }
        })
    deadline = time.time() + 30
    while agent.messages().count(ONLINE) < 2 and time.time() < deadline:
        time.sleep(0.1)
    page.run_clock(ms=30000)
    page.wait_for("document.querySelector('.status').dataset.state === 'online'")


def test_apps_change_within_one_poll(agent, engine, pages):
    engine.set(numbered_apps(2))
    port = start_web_agent(agent, env={"DOCKER_HOST": engine.host}, online=False)
    page = open_paused(pages, port, **DESKTOP)
    wait_tiles(page, lambda t: t == ["App 01", "App 02"])
    engine.set(numbered_apps(3))
    page.run_clock(ms=2999)
    time.sleep(1)
    assert tiles_of(page) == ["App 01", "App 02"]  # no poll before 3 s
    page.run_clock(ms=1)
    wait_tiles(page, lambda t: t == ["App 01", "App 02", "App 03"])
    engine.set([c for c in numbered_apps(3) if c["Names"] != ["/app2"]])
    page.run_clock(ms=3000)
    wait_tiles(page, lambda t: t == ["App 01", "App 03"])
    engine.set([])
    page.run_clock(ms=3000)
    page.wait_for("!document.querySelector('.empty').hidden")
    assert "No apps yet" in page.eval(expr="document.querySelector('.empty').textContent")


def test_frame_new_tab_and_recent_apps(agent, engine, pages):
    engine.set([])
    port = start_web_agent(agent, env={"DOCKER_HOST": engine.host}, online=False)
    framed = url(port, "/state?frame=1")
    tabbed = url(port, "/state?tab=1")
    engine.set([
        container("f", app_labels("Dashboard", url=framed)),
        container("t", app_labels("Docs", url="newtab=1;" + tabbed)),
        container("n", app_labels("Headless", url="none")),
    ])
    page = pages(**DESKTOP)
    page.goto(url=url(port))
    wait_tiles(page, lambda t: t == ["Headless", "Docs", "Dashboard"])
    assert page.eval(expr="document.querySelector('.dock').hidden")

    # A plain address opens full screen over the launcher, with a way back.
    page.click(selector='.pages .tile[aria-label="Dashboard"]')
    page.wait_for("!document.querySelector('.viewer').hidden")
    assert page.eval(expr="document.querySelector('.viewer-frame').src") == framed
    page.wait_for("document.querySelector('.viewer-frame').contentDocument?.body?.textContent.includes('state')")
    # Full screen once its opening transition has run.
    page.wait_for("(() => { const b = document.querySelector('.viewer').getBoundingClientRect(); "
                  f"return b.left === 0 && b.top === 0 && b.width === {DESKTOP['width']} "
                  f"&& b.height === {DESKTOP['height']}; }})()")
    page.click(selector=".back")
    page.wait_for("document.querySelector('.viewer').hidden")
    assert page.eval(expr="document.querySelector('.viewer-frame')") is None
    # ... and is remembered among the recent apps.
    assert page.eval(expr="[...document.querySelectorAll('.dock .tile')].map(t => t.getAttribute('aria-label'))") == [
        "Dashboard"
    ]

    # newtab=1;URL opens URL in a new tab and nothing over the launcher.
    assert page.click_popup(selector='.pages .tile[aria-label="Docs"]') == tabbed
    assert page.eval(expr="document.querySelector('.viewer').hidden")

    # An app without an address opens the frame with a note, and is not remembered.
    page.click(selector='.pages .tile[aria-label="Headless"]')
    page.wait_for("!document.querySelector('.viewer').hidden")
    assert page.eval(expr="document.querySelector('.viewer-empty').textContent") == "Headless has no screen to show."
    page.press(key="Escape")
    page.wait_for("document.querySelector('.viewer').hidden")
    assert page.eval(expr="JSON.parse(localStorage.getItem('qrv.launcher.recent')).map(a => a.name)") == ["Dashboard"]

    # From the recent apps again; the browser's back button leaves the app as well.
    page.click(selector='.dock .tile[aria-label="Dashboard"]')
    page.wait_for("!document.querySelector('.viewer').hidden")
    page.eval(expr="history.back()")
    page.wait_for("document.querySelector('.viewer').hidden")
    assert json.loads(request(port, "GET", "/apps")[2])["apps"]["list"][0]["name"] == "Dashboard"
