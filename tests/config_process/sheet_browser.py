"""Headless Chromium for the scripts that walk gorvan's pages."""
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def start(profile, driver_port, *flags):
    """Debian's Chromium, headless, with a profile of its own and flags added;
    chromedriver listens on driver_port and talks to the browser over a pipe."""
    options = Options()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--remote-debugging-pipe", "--user-data-dir=" + profile) + flags:
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", port=int(driver_port)),
                            options=options)


def until(driver, condition, what, seconds=60):
    """Waits for condition. The page redraws its form as answers come: an
    element read between two draws is gone, and the condition is asked again."""
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.05,
                             ignored_exceptions=(StaleElementReferenceException,)).until(
                                 lambda d: condition())
    except TimeoutException:
        raise AssertionError("waited in vain for " + what + "; page:\n" + driver.page_source)
