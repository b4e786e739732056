#!/usr/bin/python3
"""Uses the search page in headless Chromium as a person at the LAN does, on the files of the web
search road test (tests/websearch_road_test.cpp): types a query into the form and checks the hit
list, then a folder word, the copy button, the smb:// link of a UTF-8 name, the highlighting of a
name with markup in it, sorting by size, paging at both ends and the page at a phone's width.
Saves a screenshot of the first results page.

Usage: browser_search.py URL SCREENSHOT
Exit status 0 when every check holds, 1 otherwise (each failure named on stderr), 2 when the
browser cannot start. Debian packages: chromium, chromium-driver, python3-selenium.
"""
import os
import sys
import tempfile
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAILED: %s" % what, file=sys.stderr)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1100,900",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-default-apps", "--disable-extensions", "--no-first-run", "--no-default-browser-check",
                 "--disable-domain-reliability", "--disable-client-side-phishing-detection",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def search(driver, url, query, sort=None):
    """Types the query into the form of the page at url (and picks the order) and sends it."""
    driver.get(url)
    box = driver.find_element(By.ID, "mv-q")
    box.clear()
    box.send_keys(query)
    if sort is not None:
        Select(driver.find_element(By.ID, "mv-sort")).select_by_value(sort)
    driver.find_element(By.ID, "mv-go").click()
    WebDriverWait(driver, 30).until(expected_conditions.presence_of_element_located((By.CLASS_NAME, "mv-count")))


def names(driver):
    return [e.text for e in driver.find_elements(By.CLASS_NAME, "mv-name")]


def hit_named(driver, name):
    for hit in driver.find_elements(By.CLASS_NAME, "mv-hit"):
        if hit.find_element(By.CLASS_NAME, "mv-name").text == name:
            return hit
    return None


def run(driver, url, screenshot):
    # A query typed into the form: hits of the share and of the FTP site; the form keeps it.
    search(driver, url, "set")
    found = names(driver)
    print("set: %s (%s)" % (found, driver.find_element(By.CLASS_NAME, "mv-count").text))
    for name in ("set.m3u", "setup.exe", "setlist.zip"):
        check(name in found, "%s is listed for 'set'" % name)
    check(driver.find_element(By.ID, "mv-q").get_attribute("value") == "set", "the form keeps the query")
    check(not any(a.get_attribute("href").startswith("file:") for a in driver.find_elements(By.TAG_NAME, "a")),
          "no file:// link")
    driver.save_screenshot(screenshot)

    # The copy button copies the folder's UNC text (the clipboard call is watched).
    hit = hit_named(driver, "set.m3u")
    check(hit is not None, "set.m3u has a hit")
    if hit is not None:
        driver.execute_script("window.mvCopied = null; navigator.clipboard.writeText = function (t) {"
                              " window.mvCopied = t; return Promise.resolve(); };")
        hit.find_element(By.CLASS_NAME, "mv-copy").click()
        copied = driver.execute_script("return window.mvCopied;")
        print("copied: %r" % copied)
        check(copied == "\\\\WEBPC\\pub\\music\\live\\", "the copy button copies the UNC folder")

    # A folder word finds the files in that folder, with the folder part highlighted.
    search(driver, url, "many")
    found = names(driver)
    check("pagefile-100.txt" in found, "a folder word finds the files in that folder")
    marks = driver.find_elements(By.CSS_SELECTOR, ".mv-folder mark")
    check(any(m.text.lower() == "many" for m in marks), "the folder part of a hit found by its folder is marked")

    # The smb:// link of a UTF-8 name decodes back to the name.
    search(driver, url, "\u6771\u4eac")
    link = driver.find_elements(By.CLASS_NAME, "mv-name")
    check(len(link) == 1, "the UTF-8 name is found")
    if link:
        href = link[0].get_attribute("href")
        print("smb link: %s" % href)
        check(href.startswith("smb://WEBPC/pub/"), "the name links to smb://")
        check(urllib.parse.unquote(href) == "smb://WEBPC/pub/Musik/\u6771\u4eac \u00c4rger.mp3",
              "the smb:// href decodes back to the name")
        readable = driver.find_element(By.CLASS_NAME, "mv-url").text
        check(readable == "smb://WEBPC/pub/Musik/\u6771\u4eac \u00c4rger.mp3", "the link reads as the name")

    # Markup in a folder's name stays text around the marks (a file name cannot hold '<' or '>').
    search(driver, url, "&amp")
    hit = hit_named(driver, "markup.txt")
    check(hit is not None, "the file in the folder <b>&amp; is found by its folder")
    if hit is not None:
        folder = hit.find_element(By.CLASS_NAME, "mv-folder")
        check(folder.text.endswith("/pub/<b>&amp;/"), "the folder <b>&amp; is shown as it is")
        check([m.text for m in folder.find_elements(By.TAG_NAME, "mark")] == ["&amp"],
              "the word is marked inside the escaped folder")
        check(not folder.find_elements(By.TAG_NAME, "b"), "no element from the folder's name")

    # Sorting by size: largest first.
    search(driver, url, "set", sort="size")
    sizes = [int(e.get_attribute("title").split()[0]) for e in driver.find_elements(By.CLASS_NAME, "mv-size")]
    print("by size: %s" % sizes)
    check(len(sizes) == 3 and sizes == sorted(sizes, reverse=True), "sorting by size orders the hits")

    # Paging: the first page has no way back, the last none forward, and each leads to the other.
    search(driver, url, "pagefile")
    check(not driver.find_elements(By.CLASS_NAME, "mv-prev"), "no Previous on the first page")
    driver.find_element(By.CLASS_NAME, "mv-next").click()
    WebDriverWait(driver, 30).until(expected_conditions.presence_of_element_located((By.CLASS_NAME, "mv-prev")))
    check("page=2" in driver.current_url, "Next leads to page 2")
    check(not driver.find_elements(By.CLASS_NAME, "mv-next"), "no Next on the last page")
    check(len(names(driver)) == 10, "the last page holds the last ten")
    previous = driver.find_element(By.CLASS_NAME, "mv-prev").get_attribute("href")
    check("page=" not in previous and "q=pagefile" in previous, "Previous on page 2 leads to page 1")

    # A phone's width: nothing wider than the screen.
    driver.set_window_size(390, 844)
    search(driver, url, "jerry")
    widths = driver.execute_script("return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")
    print("at 390 px: scroll width %d, client width %d" % tuple(widths))
    check(widths[0] <= widths[1], "no horizontal scrolling at 390 px")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    url, screenshot = argv[1], argv[2]
    with tempfile.TemporaryDirectory(prefix="mvbrowser") as profile:
        try:
            driver = browser(profile)
        except Exception as error:  # the browser or its driver is missing or cannot start
            print("browser cannot start: %s" % error, file=sys.stderr)
            return 2
        try:
            driver.set_page_load_timeout(30)
            run(driver, url, screenshot)
        finally:
            driver.quit()
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
