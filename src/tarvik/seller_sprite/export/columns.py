"""Column definitions of the research export: which fields each research scenario shows, under
which header, through which cell transform."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class ExportColumn:
    """One column of the main sheet.

    ``source`` and ``fallback`` are dotted field paths into a row (``badge.amazonChoice``,
    ``departments.0.label``); ``fallback`` is read when the source value is missing or empty.
    ``transform`` names the cell transform (``"currency"``, ``"amazonProductUrl"``, ...).
    """

    title: str
    source: str | None
    fallback: str | None = None
    transform: str | None = None


_CURRENCY_LABELS = {
    "US": "$",
    "CA": "C$",
    "MX": "MX$",
    "UK": "£",
    "DE": "€",
    "FR": "€",
    "IT": "€",
    "ES": "€",
    "JP": "¥",
    "IN": "₹",
}


def currency_label(site: str) -> str:
    """The currency sign shown in front of amounts of a marketplace site ("$" when unknown)."""
    return _CURRENCY_LABELS.get(site.upper(), "$")


def _amount(site: str) -> str:
    return "yen" if site.upper() == "JP" else "currency"


def _keyword_miner(site: str) -> list[ExportColumn]:
    return [
        ExportColumn("关键词", "keyword"),
        ExportColumn("关键词翻译", "keywordCn", fallback="translation"),
        ExportColumn("月搜索量", "searches"),
        ExportColumn("搜索排名", "searchRank", transform="emptyIfNegative"),
        ExportColumn("月购买量", "purchases"),
        ExportColumn("购买率", "purchaseRate", transform="percentage"),
        ExportColumn("商品数", "products"),
        ExportColumn("供需比", "supplyDemandRatio"),
        ExportColumn("广告竞品数", "adProducts"),
        ExportColumn("点击集中度", "monopolyClickRate", transform="percentage"),
        ExportColumn("PPC竞价", "bidMin", transform="bidRange"),
        ExportColumn("商品均价", "avgPrice", transform=_amount(site)),
        ExportColumn("平均评分数", "avgReviews"),
        ExportColumn("平均星级", "avgRating"),
        ExportColumn("流量词标签", "badges", transform="badgeLabels"),
        ExportColumn("AC推荐词", "amazonChoice", transform="amazonChoiceKeyword"),
        ExportColumn("所属类目", "departments", transform="departmentsJoin"),
        ExportColumn("前十ASIN", "top10Asins", transform="asinList"),
        ExportColumn("数据更新时间", "updatedTime", transform="dateMillis"),
    ]


def _keyword_reverse(site: str) -> list[ExportColumn]:
    return [
        ExportColumn("关键词", "keyword"),
        ExportColumn("关键词翻译", "keywordCn", fallback="translation"),
        ExportColumn("流量占比", "trafficPercentage", transform="percentage"),
        ExportColumn("流量来源", "trafficSources", transform="trafficSourceLabels"),
        ExportColumn("流量词类型", "trafficKeywordType", transform="trafficKeywordTypeLabels"),
        ExportColumn("转化效果", "conversionKeywordType", transform="conversionKeywordTypeLabels"),
        ExportColumn("关键词标签", "badges", transform="badgeLabels"),
        ExportColumn("自然排名", "rankPosition", transform="rankPosition"),
        ExportColumn("自然排名位置", "rankPosition", transform="rankPage"),
        ExportColumn("广告排名位置", "adPosition", transform="rankPage"),
        ExportColumn("月搜索量", "searches"),
        ExportColumn("月购买量", "purchases"),
        ExportColumn("购买率", "purchaseRate", transform="percentage"),
        ExportColumn("SPR", "spr"),
        ExportColumn("商品数", "products"),
        ExportColumn("PPC竞价", "bidMin", transform="bidRange"),
        ExportColumn("AC推荐词", "amazonChoice", transform="amazonChoiceKeyword"),
        ExportColumn("更新时间", "updatedTime", transform="keywordReverseUpdatedTime"),
    ]


def _product_research(site: str) -> list[ExportColumn]:
    amount = _amount(site)
    return [
        ExportColumn("主图", "imageUrl"),
        ExportColumn("ASIN", "asin"),
        ExportColumn("商品链接", "asin", transform="amazonProductUrl"),
        ExportColumn("商品标题", "title"),
        ExportColumn("品牌", "brand"),
        ExportColumn("类目路径", "departments", transform="departmentsJoin"),
        ExportColumn("类目节点", "nodeLabelPath", fallback="departments.0.label"),
        ExportColumn("大类BSR", "bsr", transform="emptyIfNegative"),
        ExportColumn("月销量", "units"),
        ExportColumn("月销量增长率", "unitsGrowth", transform="percentSuffix"),
        ExportColumn("月销售额", "revenue", transform=amount),
        ExportColumn("价格", "price", transform=amount),
        ExportColumn("FBA运费", "fba", transform=amount),
        ExportColumn("毛利率", "profit", transform="percentSuffix"),
        ExportColumn("评分数", "ratings"),
        ExportColumn("星级", "rating"),
        ExportColumn("变体数", "variations"),
        ExportColumn("卖家数", "sellers"),
        ExportColumn("配送方式", "fulfillment"),
        ExportColumn("卖家", "sellerName"),
        ExportColumn("卖家链接", "sellerId", transform="amazonSellerUrl"),
        ExportColumn("卖家所属地", "sellerNation", transform="sellerNation"),
        ExportColumn("AC标识", "badge.amazonChoice", transform="badgeFlag"),
        ExportColumn("BS标识", "badge.bestSeller", transform="booleanY"),
        ExportColumn("新品标识", "badge.newRelease", transform="booleanY"),
        ExportColumn("上架时间", "availableDate", transform="dateMillis"),
        ExportColumn("尺寸", "dimensions"),
        ExportColumn("重量", "weight"),
        ExportColumn("详细参数", "specs", transform="jsonObjectLines"),
    ]


def _competitor_lookup(site: str) -> list[ExportColumn]:
    amount = _amount(site)
    return [
        ExportColumn("主图", "imageUrl"),
        ExportColumn("ASIN", "asin"),
        ExportColumn("父ASIN", "parent"),
        ExportColumn("商品链接", "asin", transform="amazonProductUrl"),
        ExportColumn("商品标题", "title"),
        ExportColumn("品牌", "brand"),
        ExportColumn("SKU", "sku"),
        ExportColumn("类目路径", "departments", transform="departmentsJoin"),
        ExportColumn("大类BSR", "bsr", transform="emptyIfNegative"),
        ExportColumn("小类BSR", "subcategories.0.rank", transform="emptyIfNegative"),
        ExportColumn("月销量", "units"),
        ExportColumn("月销量增长率", "unitsGrowth", transform="percentSuffix"),
        ExportColumn("月销售额", "revenue", transform=amount),
        ExportColumn("价格", "price", transform=amount),
        ExportColumn("Prime价格", "primePrice", fallback="price", transform=amount),
        ExportColumn("评分数", "ratings"),
        ExportColumn("星级", "rating"),
        ExportColumn("留评率", "reviewRate", transform="percentage"),
        ExportColumn("LQS", "lqs"),
        ExportColumn("问答数", "questions"),
        ExportColumn("标签", "tags", transform="listJoin"),
        ExportColumn("卖家信息", "sellerName"),
        ExportColumn("卖家链接", "sellerId", transform="amazonSellerUrl"),
        ExportColumn("卖家所属地", "sellerNation", transform="sellerNation"),
        ExportColumn("AC标识", "badge.amazonChoice", transform="badgeFlag"),
        ExportColumn("BS标识", "badge.bestSeller", transform="booleanY"),
        ExportColumn("上架时间", "availableDate", transform="dateMillis"),
        ExportColumn("尺寸", "dimensions"),
        ExportColumn("详细参数", "specs", transform="jsonObjectLines"),
    ]


def _market_research(site: str) -> list[ExportColumn]:
    amount = _amount(site)
    return [
        ExportColumn("类目路径", "nodeLabelPath"),
        ExportColumn("类目ID", "nodeId"),
        ExportColumn("商品数", "products"),
        ExportColumn("月均销量", "avgUnits"),
        ExportColumn("月均销售额", "avgRevenue", transform=amount),
        ExportColumn("平均价格", "avgPrice", transform=amount),
        ExportColumn("平均评分数", "avgRatings"),
        ExportColumn("平均星级", "avgRating10", transform="divide10"),
        ExportColumn("平均BSR", "avgBsr", transform="emptyIfNegative"),
        ExportColumn("商品集中度", "productConcentration", transform="percentage"),
        ExportColumn("品牌集中度", "brandConcentration", transform="percentage"),
        ExportColumn("卖家集中度", "sellerConcentration", transform="percentage"),
        ExportColumn("新品占比", "newProductRate", transform="percentage"),
        ExportColumn("FBA占比", "fbaRate", transform="percentage"),
        ExportColumn("亚马逊自营占比", "amzRate", transform="percentage"),
        ExportColumn("中国卖家占比", "cnSellerRate", transform="percentage"),
        ExportColumn("头部品牌", "topBrands", transform="listJoin"),
        ExportColumn("前十ASIN", "top10Asins", transform="asinList"),
        ExportColumn("统计月份", "month"),
    ]


_SCENARIOS = {
    "keyword-miner": _keyword_miner,
    "keyword-reverse": _keyword_reverse,
    "product-research": _product_research,
    "competitor-lookup": _competitor_lookup,
    "market-research": _market_research,
}


def columns_for_scenario(scenario: str, site: str) -> list[ExportColumn]:
    """The main sheet's columns of a research scenario, in display order; an empty list for a
    scenario without its own columns (the export then shows the rows' own fields)."""
    build = _SCENARIOS.get(scenario)
    return build(site) if build is not None else []
