#!/usr/bin/python3
"""Regenerates firmware/etc/modem_db, the gateway's table of USB modems, from public data:

  scripts/make-modem-db.py USB_IDS MODULE_DIR > firmware/etc/modem_db

USB_IDS is the USB id list (Debian's usb.ids package: /usr/share/misc/usb.ids); MODULE_DIR holds
the kernel's USB modem drivers (option, qcserial, qmi_wwan, cdc_mbim, huawei_cdc_ncm, sierra_net,
hso, and cdc_acm, cdc_ether, cdc_ncm, rndis_host), for example extracted from a Debian kernel
package:  apt-get download linux-image-VERSION && dpkg-deb -x linux-image-*.deb DIR.
Their device tables (modinfo -F alias) say which ids each driver binds. A modem is a device that
a mobile-broadband driver binds; the protocols of every modem driver that binds it are joined by
" & ". Lines: "manufacturer,model,vendor,product,protocol"; model lines grouped by manufacturer,
then the vendor-wide lines of drivers that bind a whole vendor (model and product " ")."""
import os
import re
import subprocess
import sys

PROTOCOLS = {  # driver: protocol, in the order protocols are joined
    "option": "serial", "qcserial": "serial", "qmi_wwan": "qmi", "cdc_mbim": "mbim",
    "huawei_cdc_ncm": "ncm", "cdc_ncm": "ncm", "cdc_ether": "ecm", "cdc_acm": "acm",
    "rndis_host": "rndis", "hso": "hso", "sierra_net": "sierranet",
}
ORDER = ["serial", "qmi", "mbim", "ncm", "ecm", "acm", "rndis", "hso", "sierra", "sierranet"]
MOBILE = {"option", "qcserial", "qmi_wwan", "cdc_mbim", "huawei_cdc_ncm", "sierra_net", "hso"}
ALIAS = re.compile(r"^usb:v([0-9A-F]{4})p([0-9A-F]{4}|\*)d")
NAME_MAX = 31


def read_usb_ids(path):
    vendors, products, vendor = {}, {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("C ") or line.startswith("AT "):  # the class lists that follow
                break
            m = re.match(r"^([0-9a-f]{4})  (.*)$", line)
            if m:
                vendor = m.group(1)
                vendors[vendor] = m.group(2).strip()
                continue
            m = re.match(r"^\t([0-9a-f]{4})  (.*)$", line)
            if m and vendor:
                products[(vendor, m.group(1))] = m.group(2).strip()
    return vendors, products


def clean(name, first_part=False):
    if first_part:
        name = name.split(",")[0]
    name = re.sub(r'[",\\]', " ", name)
    return re.sub(r"\s+", " ", name).strip()[:NAME_MAX].strip()


def driver_aliases(module_dir):
    bound = {}  # (vendor, product or None): set of drivers
    for root, _, files in os.walk(module_dir):
        for f in files:
            name = f.split(".ko")[0].replace("-", "_")
            if name not in PROTOCOLS or ".ko" not in f:
                continue
            out = subprocess.run(["modinfo", "-F", "alias", os.path.join(root, f)],
                                 capture_output=True, text=True, check=True).stdout
            for alias in out.split():
                m = ALIAS.match(alias)
                if m:
                    product = None if m.group(2) == "*" else m.group(2).lower()
                    bound.setdefault((m.group(1).lower(), product), set()).add(name)
    return bound


def protocol_of(drivers):
    found = {PROTOCOLS[d] for d in drivers}
    return " & ".join(p for p in ORDER if p in found)


def main():
    vendors, products = read_usb_ids(sys.argv[1])
    bound = driver_aliases(sys.argv[2])
    models, vendor_wide = [], []
    for (vendor, product), drivers in bound.items():
        if not drivers & MOBILE or vendor not in vendors:
            continue
        manufacturer = clean(vendors[vendor], first_part=True)
        if not manufacturer:
            continue
        if product is None:
            vendor_wide.append((manufacturer, vendor, protocol_of(drivers)))
        elif (vendor, product) in products and clean(products[(vendor, product)]):
            models.append((manufacturer, vendor, product, clean(products[(vendor, product)]),
                           protocol_of(drivers)))
    for manufacturer, vendor, product, model, protocol in sorted(models, key=lambda m: (m[0].lower(), m[1], m[2])):
        print(f"{manufacturer},{model},{vendor},{product},{protocol}")
    for manufacturer, vendor, protocol in sorted(vendor_wide, key=lambda v: (v[0].lower(), v[1])):
        print(f"{manufacturer}, ,{vendor}, ,{protocol}")


if __name__ == "__main__":
    main()
