#!/usr/bin/env python3
"""Checks the shipped pages: every @@tag@@ of a page is one that its program
fills in, and the page as the program sends it (markers gone, tags filled in)
is valid HTML by tidy, or well-formed XML for a WML page.

usage: check_pages.py <folder of the pages>
"""
import re
import subprocess
import sys
import xml.dom.minidom
from pathlib import Path

# The markers and values every administration template may hold.
ADMIN = {"PostURL", "QuitURL", "ErrorMessage", "BeginIfError", "EndIfError", "BeginNoCrlf",
         "EndNoCrlf"}
LIMITS = {"BeginIfMessageLimitEnabled", "EndIfMessageLimitEnabled", "DefaultMessageLimitPerDay",
          "DefaultMessageLimitPerMonth", "MessageLimitPerDay", "MessageLimitPerMonth",
          "CheckedIfMessageLimitDefault", "BeginIfUserStats", "EndIfUserStats", "UserStatsEntry"}
RELAY_USERS = {
    "USERS.HTM": ADMIN | {"UserGroupText", "UserGroupTop", "DefinedUsers"},
    "DELUSER.HTM": ADMIN | {"UsersToDelete", "UserGroupTop"},
    "NEWUSER.HTM": ADMIN | LIMITS | {"OldPhoneNumber", "NewPhoneNumber", "Alias", "Password",
                                     "FullName"},
}
# The sign-up and user pages: the page's own values and the five settings.
RELAY = ADMIN | {"PhoneNumber", "SystemTitle", "CancelRedirectURL", "MMSDomain", "MMSHostName",
                 "MMSWAPGatewayIP"}
SIGNUP_ACCOUNT = RELAY | {"AuthCode", "Password", "EMailAlias", "FullName"}
PHONE = RELAY | {"Password", "UserName", "UserNameURL", "PhoneNumberURL", "PasswordURL",
                 "BeginOperatorList", "EndOperatorList", "OperatorCountry", "OperatorName"}
MENU_BLOCKS = {f"{edge}Block{name}" for edge in ("Start", "End")
               for name in ("TextSMS", "MMS", "WAPMM", "Advanced", "AvailableCredits")}

TAGS = {
    "html/default.htm": MENU_BLOCKS | {"AvailableCredits"},
    "html/mms.htm": MENU_BLOCKS,
    "html/wapmm.htm": MENU_BLOCKS,
    "html/wappush.htm": MENU_BLOCKS,
    "html/ota.htm": MENU_BLOCKS,
    "html/SUBMITOK.HTM": {"ContinueURL", "SubmitInfo"},
    "html/DList Index.htm": {"DListIndex"},
    "html/DList Members.htm": {"DListName", "DListMembers", "AddrBookMembers"},
    "html/DList Import.htm": {"DListName"},
    "html/Address Book.htm": {"AddrBookMembers"},
    "html/Address Book Import.htm": set(),
    "WEBADMIN/INDEX.HTM": ADMIN,
    "WEBADMIN/SMSUSERS.HTM": ADMIN | {"SMSUserGroupText", "SMSUserGroupTop", "DefinedSMSUsers"},
    "WEBADMIN/DELSMSUSER.HTM": ADMIN | {"SMSUsersToDelete", "SMSUserGroupTop"},
    "WEBADMIN/NEWSMSUSER.HTM": ADMIN | LIMITS | {
        "OldUserName", "NewUserName", "Password", "FullName", "ForcedSenderAddress",
        "RestrictIPAddress", "RecipientAddresses", "ThrottleSpeed", "CheckedIfEnableWebLogin",
        "CheckedIfEnableSmppLogin", "CheckedIfEnableSmtpLogin", "CheckedIfEnableCreditBalance",
        "SelectedIfSMSWebOptionsAdvanced", "SelectedIfSMSWebOptionsTextOnly",
        "SelectedIfSMSWebOptionsSMSMMS", "SelectedIfSMSWebOptionsSMSWAPMM",
        "SelectedIfSMSWebOptionsSMSMMSWAPMM", "CreditBalance", "CreditsToAdd"},
    "PLENKOADMIN/INDEX.HTM": ADMIN,
    "PLENKOSIGNUP/INDEX.HTM": RELAY,
    "PLENKOSIGNUP/AUTHCODE.HTM": RELAY,
    "PLENKOSIGNUP/ACCOUNT.HTM": SIGNUP_ACCOUNT,
    "PLENKOSIGNUP/SUCCESS.HTM": SIGNUP_ACCOUNT,
    "PLENKOSIGNUP/PASSWORD.HTM": RELAY,
    "PLENKOSIGNUP/PASSWORDSENT.HTM": RELAY,
    "PLENKOUSER/INDEX.HTM": RELAY | {"Password", "UserName", "FullName", "TestMMSURL"},
    "PLENKOUSER/EDITACCOUNT.HTM": RELAY | {"OldPhoneNumber", "NewPhoneNumber", "Alias",
                                           "Password", "FullName"},
    "PLENKOUSER/PHONESETTINGS.HTM": PHONE | {"IncludeOTAHidden", "IncludeOTAVisible", "OTANAME",
                                             "OTAVALUE"},
    "PLENKOUSER/PHONESETTINGSMANUAL.HTM": PHONE | {"OperatorAPN", "OperatorUserName",
                                                   "OperatorPassword", "OperatorWAPGW"},
    "PLENKOUSER/PHONESETTINGSOTA.HTM": RELAY - {"PhoneNumber"},
    "MMSSMS/LOGIN.HTM": {"BeginIfError", "EndIfError", "ErrorMessage", "PhoneNumber", "Code"},
    "MMSSMS/LOGIN.WML": {"BeginIfError", "EndIfError", "ErrorMessage", "PhoneNumber", "Code"},
    "PLENKODATA/index.htm": set(),
}
for name, tags in RELAY_USERS.items():
    TAGS["WEBADMIN/" + name] = tags
    TAGS["PLENKOADMIN/" + name] = tags

TAG = re.compile(r"@@([A-Za-z]+)@@")
# Lines the programs drop, and the markers they cut out of a line.
MARKER_LINE = re.compile(r"@@(Begin|End)(NoCrlf|If[A-Za-z]+|OperatorList)@@")
MARKER = re.compile(r"<!@@[A-Za-z]+@@>")


def rendered(text, switched_on):
    """The page as a program sends it, with sample values; the CHECKED and
    SELECTED switches all on or all off."""
    lines = [line for line in text.splitlines() if not MARKER_LINE.search(line)]
    page = MARKER.sub("", "\n".join(lines) + "\n")
    page = page.replace("@@IncludeOTAHidden@@", "").replace("@@IncludeOTAVisible@@", "")

    def value(match):
        tag = match.group(1)
        for prefix, word in (("CheckedIf", "CHECKED"), ("SelectedIf", "SELECTED")):
            if tag.startswith(prefix):
                return word if switched_on else ""
        return "Sample"

    return TAG.sub(value, page)


def check(root, path):
    name = path.relative_to(root).as_posix()
    text = path.read_text(encoding="utf-8")
    problems = []
    allowed = TAGS.get(name)
    if allowed is None:
        return [f"{name}: no program reads this page"]
    for tag in sorted(set(TAG.findall(text)) - allowed):
        problems.append(f"{name}: @@{tag}@@ is not filled in by its program")
    for switched_on in (True, False):
        page = rendered(text, switched_on)
        if "@@" in page:
            problems.append(f"{name}: stray @@ left after the tags")
        if name.upper().endswith(".WML"):
            try:
                xml.dom.minidom.parseString(page.encode("utf-8"))
            except Exception as e:  # noqa: BLE001 - any parse error is the finding
                problems.append(f"{name}: not well-formed XML: {e}")
            continue
        tidy = subprocess.run(["tidy", "-quiet", "-errors", "-utf8"],
                              input=page.encode("utf-8"), capture_output=True, check=False)
        if tidy.returncode != 0:
            report = tidy.stderr.decode("utf-8", "replace").strip()
            problems.append(f"{name}: tidy:\n{report}")
    return problems


def main():
    root = Path(sys.argv[1])
    pages = sorted(p for p in root.rglob("*") if p.is_file())
    problems = list(dict.fromkeys(p for path in pages for p in check(root, path)))
    missing = sorted(set(TAGS) - {p.relative_to(root).as_posix() for p in pages})
    problems += [f"{name}: not shipped" for name in missing]
    for p in problems:
        print(p)
    print(f"{len(pages)} pages checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
