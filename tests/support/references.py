"""Reference rules for the export's transforms, written with Python's own builtins."""

import json
from datetime import UTC, datetime
from typing import Any
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

from tarvik.seller_sprite.export import xlsx

NO_RANK = "前3页无排名"
STOREFRONTS = [
    ("JAPAN", 6, "www.amazon.co.jp"),
    ("GERMANY", 4, "www.amazon.de"),
    ("UNITED_KINGDOM", 3, "www.amazon.co.uk"),
    ("CANADA", 7, "www.amazon.ca"),
    ("FRANCE", 5, "www.amazon.fr"),
    ("ITALY", 8, "www.amazon.it"),
    ("SPAIN", 9, "www.amazon.es"),
    ("INDIA", 10, "www.amazon.in"),
]


def blank(value: Any) -> bool:
    return value is None or value == ""


def ref_is_number(value: Any) -> bool:
    try:
        float(value)
    except (TypeError, ValueError):
        return False
    return True


def ref_cell_value(value: Any) -> Any:
    if value is True:
        return "是"
    if value is False:
        return "否"
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    return value


def ref_get_value(row: Any, field: str) -> Any:
    if type(field) is not str:
        raise TypeError(field)
    current = row
    for part in field.split("."):
        if isinstance(current, dict):
            current = current.get(part)
        elif isinstance(current, list) and part and all("0" <= c <= "9" for c in part):
            index = int(part)
            current = current[index] if index < len(current) else None
        else:
            return None
    return current


def ref_percentage(value: Any) -> str:
    return "" if blank(value) else f"{float(value) * 100:.2f}%"


def ref_rank_position(value: Any) -> Any:
    if isinstance(value, dict):
        position = value.get("position")
        return NO_RANK if blank(position) else position
    return NO_RANK if blank(value) else value


OWN_TRANSFORMS = [
    "emptyIfNegative",
    "badgeFlag",
    "amazonChoiceKeyword",
    "booleanY",
    "percentSuffix",
    "divide10",
    "currency",
    "yen",
]


def ref_own_transform(value: Any, name: str, site: str) -> Any:
    """The transforms the dispatcher carries out itself, with no helper of their own."""
    if name == "emptyIfNegative":
        return "" if ref_is_number(value) and float(value) < 0 else value
    if name == "badgeFlag":
        return "" if blank(value) else "Y"
    if name == "amazonChoiceKeyword":
        return "" if blank(value) else "Amazon's Choice"
    if name == "booleanY":
        return "Y" if value else ""
    if name == "percentSuffix":
        return "" if blank(value) else str(value) + "%"
    if name == "divide10":
        return "" if blank(value) else float(value) / 10
    if name in ("currency", "yen"):
        return "" if blank(value) else str(xlsx.currency_label(site)) + format(float(value), ".2f")
    raise AssertionError(name)


def drop_empty(parts: list[Any]) -> list[Any]:
    """The parts whose text is not empty, judged by str's own length whatever a subclass says."""
    return [part for part in parts if not (isinstance(part, str) and str.__len__(part) == 0)]


# Each rule reads every input once, in the order the module reads it, so inputs that change as
# they are read (in the fuzz tests) meet the reference and the module alike.


def ref_json_object_lines(value: Any) -> Any:
    if blank(value):
        return ""
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError:
            return value
    if not isinstance(value, dict):
        return value
    return "\n".join(str.__str__(str(key)) + ":" + str.__str__(str(item)) for key, item in value.items())


def ref_field_join(value: Any, key: str, separator: str) -> str:
    if not isinstance(value, list):
        return ""
    parts = []
    for item in value:
        if isinstance(item, dict):
            field = item.get(key)
            if field:
                parts.append(str(field))
    return separator.join(parts)


def ref_list_join(value: Any) -> Any:
    if not isinstance(value, list):
        return "" if blank(value) else str(value)
    parts: list[Any] = []
    for item in value:
        if isinstance(item, str):
            parts.append(item)
        elif isinstance(item, dict):
            for key in ("label", "name", "code", "value"):
                field = item.get(key)
                if field:
                    parts.append(str(field))
                    break
            else:
                parts.append(json.dumps(item, ensure_ascii=False))
        elif item is not None:
            parts.append(str(item))
    return "/".join(drop_empty(parts))


def ref_enum_list_join(value: Any, labels: dict[str, Any]) -> str:
    if blank(value):
        return ""
    parts = []
    for item in value if isinstance(value, list) else [value]:
        key = str(item)
        parts.append(labels.get(key, key))
    return "/".join(drop_empty(parts))


def ref_rank_page(value: Any) -> str:
    if not isinstance(value, dict):
        return ""
    page, index, size = value.get("page"), value.get("index"), value.get("pageSize")
    if blank(page):
        return ""
    page_text = str(page)
    if blank(index) or blank(size):
        return "第" + page_text + "页"
    return "第" + page_text + "页," + str(index) + "/" + str(size)


def ref_bid_range(row: dict[str, Any], site: str) -> str:
    low, high = row.get("bidMin"), row.get("bidMax")
    if blank(low) or blank(high):
        return "-"
    label = str(xlsx.currency_label(site))
    return f"{label}{float(low):.2f}-{label}{float(high):.2f}"


def ref_domain(row: dict[str, Any]) -> str:
    station_value = row.get("station")
    station = str(station_value).upper() if station_value else None
    market_id = row.get("marketId")
    for word, number, host in STOREFRONTS:
        if station is not None and station == word:
            return host
        if market_id is not None and not isinstance(market_id, str) and market_id == number:
            return host
    return "www.amazon.com"


def ref_product_url(value: Any, row: dict[str, Any]) -> Any:
    present = bool(value)
    text = ""
    if present:
        text = str(value)
        if text.startswith("http"):
            return text
    asin = value if present else row.get("asin")
    if not present and not asin:
        return ""
    host = ref_domain(row)
    if not present:
        text = str(asin)
    return "https://" + host + "/dp/" + text


def ref_seller_url(value: Any, row: dict[str, Any]) -> str:
    if not value:
        return ""
    host = ref_domain(row)
    return "https://" + host + "/gp/help/seller/at-a-glance.html?seller=" + str(value)


def ref_seller_nation(value: Any) -> Any:
    if blank(value):
        return ""
    text = str(value)
    return "CN(HK)" if text == "HK" else text


def ref_zone(code: str) -> Any:
    """The zone of an upper-case site code: the database's, else the table's fixed offset."""
    name, fallback = xlsx.SITE_TIMEZONES.get(code) or xlsx.SITE_TIMEZONES["CN"]
    try:
        return ZoneInfo(name)
    except ZoneInfoNotFoundError:
        return fallback


def ref_date_millis(value: Any) -> str:
    if blank(value):
        return ""
    return datetime.fromtimestamp(float(value) / 1000, UTC).strftime("%Y-%m-%d")


def ref_keyword_time(value: Any, site: str) -> str:
    if blank(value):
        return ""
    seconds = float(value) / 1000
    china = datetime.fromtimestamp(seconds, ref_zone("CN")).strftime("%m.%d %H:%M")
    code = site.upper()
    local = datetime.fromtimestamp(seconds, ref_zone(code)).strftime("%m.%d %H:%M")
    return "中" + china + "\n" + str(xlsx.SITE_TIME_LABELS.get(code, code)) + local


class Marked(str):
    """A str subclass, as a __str__ may return."""


class Shown:
    """An object whose text form is a str subclass, as the host allows."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return Marked(self.text)

    def __repr__(self) -> str:
        return f"Shown({self.text!r})"

    def __bool__(self) -> bool:  # a truth test that runs Python code
        return True
