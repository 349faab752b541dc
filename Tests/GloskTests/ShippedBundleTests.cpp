#include "Glosk/Glosk.hpp"
#include "Glosk/GloskModel.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vkl::glosk {
namespace {

// The build copies the shipped bundle beside this test binary.
const Glosk &shipped() {
  static const Glosk g = Glosk::fromBundle();
  return g;
}

TEST(ShippedBundleTests, NamesTheLanguageOfEverydaySentences) {
  struct Case {
    const char *language;
    const char *text;
  };
  const Case cases[] = {
      {"en", "The weather is lovely today, shall we go for a walk in the park?"},
      {"de", "Ich habe heute keine Zeit, weil ich noch arbeiten muss."},
      {"fr", "Nous allons au marché demain matin pour acheter des légumes."},
      {"es", "¿Dónde está la estación de tren más cercana?"},
      {"it", "Questa sera andiamo a cena da mia sorella con i bambini."},
      {"pt", "Não consigo encontrar as minhas chaves em lugar nenhum."},
      {"nl", "We gaan dit weekend met de fiets naar het strand."},
      {"pl", "Jutro rano muszę iść do lekarza, bo boli mnie głowa."},
      {"tr", "Bu akşam arkadaşlarımla birlikte sinemaya gideceğim."},
      {"sv", "Vi ska äta middag hos mina föräldrar på söndag."},
      {"cs", "Zítra ráno pojedu vlakem do práce, protože auto je v opravě."},
      {"ru", "Сегодня вечером мы пойдём в театр с друзьями."},
      {"uk", "Завтра ми поїдемо до бабусі в село на вихідні."},
      {"ar", "سوف نذهب إلى السوق غدا لشراء الخضروات والفواكه."},
      {"hi", "मैं कल सुबह अपने दोस्तों के साथ बाज़ार जाऊँगा।"},
      {"ko", "오늘 저녁에 친구들과 영화를 보러 갈 거예요."},
      {"ja", "明日の朝、友達と一緒に公園へ行きます。"},
      {"zh", "我们明天早上去公园散步。"},
      {"el", "Αύριο το πρωί θα πάμε στη θάλασσα με τα παιδιά."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.language);
    const Detection d = shipped().detect(c.text, 3);
    EXPECT_EQ(d.language(), c.language);
  }
}

TEST(ShippedBundleTests, EnglishStaysEnglishAsItGrows) {
  // English once fell to Hungarian, Finnish or Scottish Gaelic as its text grew.
  const std::string sentences[] = {
      "Everyone has the right to take part in the government of his country, directly or "
      "through freely chosen representatives.",
      "We had a wonderful dinner with our neighbours last night",
      "The package manager downloads the files, checks their signatures and installs them in "
      "the right order, so that every program finds the libraries it needs when it starts.",
  };
  for (const auto &sentence : sentences) {
    SCOPED_TRACE(sentence);
    std::string text = sentence;
    for (int times = 1; times <= 6; ++times) {
      SCOPED_TRACE(times);
      const Detection d = shipped().detect(text, 3);
      EXPECT_EQ(d.language(), "en");
      text += " " + sentence;
    }
  }
  // Every bias is zero, so no language gains from a prior that the text outgrows.
  for (float bias : shipped().weights.linearBias) {
    EXPECT_EQ(bias, 0.0f);
  }
}

TEST(ShippedBundleTests, MetadataFitsTheDeclaration) {
  const Metadata &m = shipped().metadata;
  EXPECT_EQ(shipped().weights.embedding.size(),
            static_cast<std::size_t>(m.numBuckets * m.dimension));
  // Every Latin-script label is a label, and no language a script decides is scored.
  const std::set<std::string> labels(m.labels.begin(), m.labels.end());
  for (const auto &latin : m.latinLabels) {
    EXPECT_TRUE(labels.contains(latin)) << latin;
  }
  for (const auto &[script, code] : ScriptTables::decisive()) {
    EXPECT_FALSE(labels.contains(code)) << code;
  }
}

} // namespace
} // namespace vkl::glosk
