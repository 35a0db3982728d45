// Search over the catalogue: which rows a query keeps.
#include <gtest/gtest.h>

#include <QStandardItemModel>

#include "module/window/pluginlist.h"
#include "module/window/pluginlist_filter.h"

using namespace kestrio;

// Chinese is written without spaces, so each character becomes a word of its own, while a run of
// Latin letters stays one word in lower case. Switching script ends a word even without a space:
// Tape磁带 gives tape, 磁, 带.
TEST(CatalogueSearch, ChineseQueriesAreSplitIntoCharacters)
{
    EXPECT_EQ(search_words(QString::fromUtf8("磁带混响")),
              (QStringList{QString::fromUtf8("磁"), QString::fromUtf8("带"), QString::fromUtf8("混"), QString::fromUtf8("响")}));
    EXPECT_EQ(search_words(QString::fromUtf8("Tape磁带 Echo")),
              (QStringList{"tape", QString::fromUtf8("磁"), QString::fromUtf8("带"), "echo"}));
    // A character outside the basic plane (a surrogate pair) stays whole.
    EXPECT_EQ(search_words(QString::fromUtf8("𠀀音")), (QStringList{QString::fromUtf8("𠀀"), QString::fromUtf8("音")}));
    // The item has 的 between 磁带 and 混响, so the query is not in it as one piece; split into four
    // characters, each is found.
    const QStringList item = {fold_for_search(QString::fromUtf8("磁带的混响"))};
    EXPECT_TRUE(fields_match(search_words(QString::fromUtf8("磁带混响")), item));
}

TEST(CatalogueSearch, WordsMatchAnyFieldIgnoringCaseAndFullWidthForms)
{
    struct Case
    {
        QString query;
        bool matches;
    };
    // The fields are folded here because fields_match compares them with words that search_words
    // has already folded. Text left unfolded on one side would miss on case or full-width letters.
    const QStringList fields = {fold_for_search("Tape Echo"), fold_for_search("Delay"),
                                fold_for_search(QString::fromUtf8("温暖的磁带回声，带抖动与饱和。")),
                                fold_for_search("Warm tape delay with wow and saturation.")};
    // Every word must be found in some field, but not all in the same one, and order and extra
    // spaces do not count. "tape reverb" fails because reverb is nowhere, and "echoes" fails
    // because a field must contain the word, not the other way round. An empty query has no words
    // and so keeps everything.
    const std::vector<Case> cases = {
        {"tape", true},      {"TAPE echo", true},  {"delay", true},  {QString::fromUtf8("ＤＥＬＡＹ"), true},
        {QString::fromUtf8("磁带"), true}, {"  wow   SATURATION ", true}, {"tape reverb", false},
        {QString::fromUtf8("混响"), false}, {"", true},     {"echoes", false},
        // Chinese typed without spaces finds words that are not side by side, but every character counts.
        {QString::fromUtf8("磁带抖动"), true}, {QString::fromUtf8("温暖回声"), true}, {QString::fromUtf8("磁带混响"), false},
        {QString::fromUtf8("tape回声"), true}, {QString::fromUtf8("tape混响"), false}};
    for (const auto &c : cases)
        EXPECT_EQ(fields_match(search_words(c.query), fields), c.matches) << c.query.toStdString();
}

// The filter over rows as the plug-in list gives them: each plug-in followed by its packs.
class CatalogueFilterTest : public ::testing::Test
{
protected:
    // The tests below address source rows by number: 0 Nova Synth, 1 its Essentials, 2 Crystal
    // Reverb, 3 Crystal Halls, 4 Tape Echo. Changing the order here changes what those numbers
    // mean.
    void SetUp() override
    {
        add("Nova Synth", "Instrument", "", false, QString::fromUtf8("双振荡器合成器。"), "Two oscillators.");
        add("Nova Synth Essentials", "Instrument", "Nova Synth", true, QString::fromUtf8("必备音色。"), "Pads and leads.");
        add("Crystal Reverb", "Reverb", "", false, QString::fromUtf8("清澈通透的算法混响。"), "Clear algorithmic reverb.");
        add("Crystal Halls", "Reverb", "Crystal Reverb", true, QString::fromUtf8("音乐厅空间。"), "Concert halls.");
        add("Tape Echo", "Delay", "", false, QString::fromUtf8("磁带回声。"), "Warm tape delay.");
        filter.setSourceModel(&source);
    }
    // Fills the roles that the filter reads on a plain QStandardItemModel, so no catalogue has to
    // be loaded. For a pack, plugin must be the name of the plug-in it belongs to, and its row
    // must come after that plug-in's. appendRow takes ownership of the item.
    void add(const QString &name, const QString &category, const QString &plugin, bool is_data, const QString &zh,
             const QString &en, const QString &status = "install")
    {
        auto *item = new QStandardItem;
        item->setData(status, PluginListModel::StatusRole);
        item->setData(name, PluginListModel::NameRole);
        item->setData(category, PluginListModel::CategoryRole);
        item->setData(plugin, PluginListModel::PluginNameRole);
        item->setData(is_data, PluginListModel::IsDataRole);
        item->setData(zh, PluginListModel::DescriptionZhRole);
        item->setData(en, PluginListModel::DescriptionEnRole);
        source.appendRow(item);
    }
    // Reads through the filter's own indexes, so the names come in the order shown, not the source
    // order.
    QStringList shown() const
    {
        QStringList names;
        for (int r = 0; r < filter.rowCount(); ++r)
            names << filter.index(r, 0).data(PluginListModel::NameRole).toString();
        return names;
    }
    // Declared before the filter so that it is destroyed after it; the filter points to this
    // model.
    QStandardItemModel source;
    PluginListFilter filter;
};

TEST_F(CatalogueFilterTest, APackThatMatchesShowsUnderItsPluginAndRowsKeepTheirSourceIndex)
{
    // Only the pack holds "halls"; its plug-in is shown to give it a place. Row 1 of the filter is
    // row 3 of the source, and an action must use that number.
    filter.set_query("halls");
    EXPECT_EQ(shown(), QStringList({"Crystal Reverb", "Crystal Halls"}));
    EXPECT_EQ(filter.index(1, 0).data(PluginListFilter::SourceRowRole).toInt(), 3) << "actions act on the right row";
    EXPECT_EQ(filter.count(), 2);

    filter.set_query(QString::fromUtf8("混响"));
    // It does not work the other way: a plug-in that matches does not bring a pack that does not
    // match itself.
    EXPECT_EQ(shown(), QStringList({"Crystal Reverb"})) << "the Chinese description";
    filter.set_query("DELAY");
    EXPECT_EQ(shown(), QStringList({"Tape Echo"})) << "the category";
    filter.set_query("nothing like this");
    EXPECT_TRUE(shown().isEmpty());
    EXPECT_EQ(filter.count(), 0);
    // Rows that arrive or change text later are searched as they are now.
    filter.set_query("granular");
    // The query is already set and matches nothing, so the row can show only if the filter tests
    // it as it arrives.
    add("Granular Cloud", "Texture", "", false, "", "");
    EXPECT_EQ(shown(), QStringList({"Granular Cloud"}));
    // Renaming source row 0 makes it match, and it takes its place ahead of the row added later.
    source.item(0)->setData("Granular Nova", PluginListModel::NameRole);
    EXPECT_EQ(shown(), QStringList({"Granular Nova", "Granular Cloud"}));
    filter.set_query("");
    EXPECT_EQ(filter.count(), 6);
    EXPECT_TRUE(filter.roleNames().values().contains("sourceRow"));
}

TEST_F(CatalogueFilterTest, InstalledAndUpdatesShowThoseRowsWithTheSearchAndFollowChanges)
{
    source.item(2)->setData("installed", PluginListModel::StatusRole); // Crystal Reverb
    source.item(3)->setData("update", PluginListModel::StatusRole);    // its pack Crystal Halls
    // Crystal Halls has the status update and is listed here too, since an item with an update
    // waiting is already installed.
    filter.set_show("installed");
    EXPECT_EQ(shown(), QStringList({"Crystal Reverb", "Crystal Halls"}));
    filter.set_show("updates");
    EXPECT_EQ(shown(), QStringList({"Crystal Reverb", "Crystal Halls"})) << "a pack with an update brings its plug-in";
    // Tape Echo matches the text but has the status install, while the rows with an update do not
    // match the text, so nothing is left.
    filter.set_query("tape");
    EXPECT_TRUE(shown().isEmpty()) << "both the search and the status";
    filter.set_query("");
    // An install that ends shows its row at once; one that is removed leaves.
    source.item(4)->setData("update", PluginListModel::StatusRole);
    EXPECT_EQ(shown(), QStringList({"Crystal Reverb", "Crystal Halls", "Tape Echo"}));
    // Crystal Reverb was listed only for its pack's update, so both rows leave together once the
    // pack is up to date.
    source.item(3)->setData("installed", PluginListModel::StatusRole);
    EXPECT_EQ(shown(), QStringList({"Tape Echo"}));
    // An unknown value falls back to "all" instead of hiding everything, and the five rows of
    // SetUp are back.
    filter.set_show("something else");
    EXPECT_EQ(filter.show(), "all");
    EXPECT_EQ(filter.count(), 5);
}

TEST_F(CatalogueFilterTest, WhileSearchingTheBestAnswersComeFirstEachPluginWithItsPacks)
{
    // Rows that only mention the query come before the exact answer in the catalogue's order.
    add("Spring Box", "Utility", "", false, QString::fromUtf8("弹簧与磁带的混响。"), "A spring tank with a tape echo.");
    // A pack of Spring Box, not of Tape Echo, so that a query for its name has to lift a plug-in
    // that does not match by itself.
    add("Tape Echo Classics", "Utility", "Spring Box", true, QString::fromUtf8("经典音色。"), "Classic presets.");
    add(QString::fromUtf8("磁带混响"), "Zither", "", false, QString::fromUtf8("一台磁带混响器。"), "A tape reverb.");
    struct Case
    {
        const char *name;
        QString query;
        QStringList order;
    };
    // Rows move as groups, a plug-in with its packs, placed by the best match in the group. For
    // "tape echo" the exact name wins over Spring Box, whose pack only holds the words in a longer
    // name. For "reverb" Crystal Reverb has it in its name and 磁带混响 only in its description. The
    // letter a occurs in all eight rows.
    const std::vector<Case> cases = {
        {"the name that is the query first", "tape echo", {"Tape Echo", "Spring Box", "Tape Echo Classics"}},
        {"a name holding it, then a description", "TAPE   ECHO", {"Tape Echo", "Spring Box", "Tape Echo Classics"}},
        {"a pack's name brings its plug-in up with it", "echo classics", {"Spring Box", "Tape Echo Classics"}},
        {"a Chinese name before characters found apart", QString::fromUtf8("磁带混响"), {QString::fromUtf8("磁带混响"), "Spring Box"}},
        {"a plug-in keeps its packs under it", "reverb", {"Crystal Reverb", "Crystal Halls", QString::fromUtf8("磁带混响")}},
        {"equal answers keep the catalogue's order", "a", {"Nova Synth", "Nova Synth Essentials", "Crystal Reverb", "Crystal Halls",
                                                           "Tape Echo", "Spring Box", "Tape Echo Classics", QString::fromUtf8("磁带混响")}},
        {"no query: the catalogue's order", "",
         {"Nova Synth", "Nova Synth Essentials", "Crystal Reverb", "Crystal Halls", "Tape Echo", "Spring Box",
          "Tape Echo Classics", QString::fromUtf8("磁带混响")}},
    };
    for (const auto &c : cases) {
        // The same filter takes each query in turn, so the last case also shows that clearing the
        // query undoes the ranking.
        filter.set_query(c.query);
        EXPECT_EQ(shown(), c.order) << c.name;
    }
}
