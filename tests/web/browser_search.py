#!/usr/bin/python3
"""Opens the search page in headless Chromium, types a query into its form, submits it and checks
that the result list holds the expected file names; saves a screenshot of the results page.

Usage: browser_search.py URL QUERY SCREENSHOT EXPECTED_NAME...
Exit status 0 when every expected name is listed, 1 otherwise, 2 when the browser cannot start.
Debian packages: chromium, chromium-driver, python3-selenium.
"""
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait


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


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    url, query, screenshot, expected = argv[1], argv[2], argv[3], argv[4:]
    with tempfile.TemporaryDirectory(prefix="mvbrowser") as profile:
        try:
            driver = browser(profile)
        except Exception as error:  # the browser or its driver is missing or cannot start
            print("browser cannot start: %s" % error, file=sys.stderr)
            return 2
        try:
            driver.set_page_load_timeout(30)
            driver.get(url)
            box = driver.find_element(By.ID, "mv-q")
            box.clear()
            box.send_keys(query)
            driver.find_element(By.ID, "mv-go").click()
            wait = WebDriverWait(driver, 30)
            wait.until(expected_conditions.presence_of_element_located((By.CLASS_NAME, "mv-count")))
            count = driver.find_element(By.CLASS_NAME, "mv-count").text
            names = [e.text for e in driver.find_elements(By.CLASS_NAME, "mv-name")]
            links = [e.get_attribute("href") for e in driver.find_elements(By.CLASS_NAME, "mv-link")]
            print("count: %s" % count)
            for name, link in zip(names, links):
                print("hit: %s %s" % (name, link))
            driver.save_screenshot(screenshot)
            missing = [name for name in expected if name not in names]
            if missing:
                print("missing from the result list: %s" % missing, file=sys.stderr)
                return 1
            if driver.find_element(By.ID, "mv-q").get_attribute("value") != query:
                print("the form lost the query", file=sys.stderr)
                return 1
            return 0
        finally:
            driver.quit()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
