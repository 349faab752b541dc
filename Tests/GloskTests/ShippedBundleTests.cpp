/*
 * Runs the detector that ships, loaded from its real bundle, and checks its answers on whole
 * sentences, on full-width and half-width text, on English that grows longer, and on the bundle's
 * own metadata. One const detector serves the tests: whichever test asks first loads it, so they
 * can run alone or in another order. The sentence tests pass their text to detect, ask for three
 * candidates and compare the top language. Failed expectations do not stop a loop, so one run
 * reports the failing rows together, each under its trace.
 */
#include "Glosk/Glosk.hpp"
#include "Glosk/GloskModel.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vkl::glosk {
namespace {

// The build copies the shipped bundle beside this test binary.
const Glosk &shipped() {
  // A function-local static is built on the first call only, so the sentences do not each pay for
  // loading the bundle. If loading throws, the static stays unbuilt and the next call tries again.
  static const Glosk g = Glosk::fromBundle();
  return g;
}

// Only the top language is asserted here, not how reliable the detector says it is. A change that
// keeps these answers but makes them less certain shows up in the held-out test instead.
TEST(ShippedBundleTests, NamesTheLanguageOfEverydaySentences) {
  struct Case {
    const char *language;
    // Plain char holds whatever encoding the compiler gives the literals, so the rows reach the
    // detector as UTF-8 only if the execution character set is UTF-8.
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

TEST(ShippedBundleTests, NamesTheLanguageOfHeldOutSentences) {
  // Rows of Benchmarks/GloskAccuracy/heldout.tsv, from packages the trainer never reads.
  struct Case {
    const char *language;
    const char *text;
  };
  const Case cases[] = {
      {"en", "He that breaks a thing to find out what it is has left the path of wisdom."},
      {"en", "This makes it safer to run complex parsing code over arbitrary manual pages."},
      {"de", "Den sicheren Freund erkennt man in unsicherer Sache."},
      {"de", "Die Erde trägt uns, sie läßt uns atmen, gibt uns Wasser und durch Pflanzen und "
             "Tiere unsere Nahrung."},
      {"fr", "Les éléments d'affichage sont disposés dans une «\u00a0table\u00a0»."},
      {"fr", "Taper y (ou simplement sur entrée) validera la solution proposée."},
      {"es", "Cuando las cosas vayan bien, algo habrá que haga que vayan mal."},
      {"es", "Prefiero los errores del entusiasmo a la indiferencia de la sabiduría."},
      {"it", "Vanno nella stalla tutta buia ed il medico chiede al contadino di tenere in mano "
             "una lampada."},
      {"it", "Corollario:  Se tu stai per dare un esame a casa, ti scorderai dove vivi."},
      {"pt", "Dizem que a necessidade é a mãe da invenção, mas um estômago cheio faz "
             "maravilhas    Miller"},
      {"pt", "A Historia e uma soma das coisas que poderiam ter sido  evitadas."},
      {"nl", "Ze kan dan echter een iets lagere kwaliteit    dan anders hebben."},
      {"pl", "Wchodzi Ojciec narzeczonej i zasiada za stołem."},
      {"pl", "czy ty wykręciłaś właściwy numer telefonu?"},
      {"cs", "Když pracuješ, nestyď se říct těm, kteří ti překážejí."},
      {"cs", "Ten, kdo opravdu miluje, nepozná téměř nikdy, kdy ho druhý přestal milovat."},
      {"sv", "Standard är att visa objekt som matchar vilket nyckelord som helst."},
      {"da", "Brug ikke tid på at kontrollere for slettede manualsider og fjerne dem fra "
             "databaserne."},
      {"fi", "Jos tämän määrityksen arvo on false (epätosi), tätä alkiota ei näytetä."},
      {"hu", "Ez az ablak a megjelenített karakterek tartományának beállítására szolgál."},
      {"ro", "Lista de preprocesoare implicită este dependentă de sistem."},
      {"tr", "Kılavuz sayfalarına çapraz başvuruları kopyalama ve yapıştırmadan daha kolay "
             "olabilir."},
      {"hr", "Ovo je slobodan softver i smijete ga distribuirati pod određenim uvjetima; "
             "pogledajte 'licenca' za detalje."},
      {"id", "Jangan habiskan waktu untuk memeriksa halaman buku panduan yang terhapus dan hapus "
             "mereka dari basis data."},
      {"vi", "Thay đổi thiết lập làm ảnh hưởng đến cách quản lý quan hệ phụ thuộc."},
      {"ru", "Если не контролируешь себя, то тебя контролирует кто-то другой."},
      {"ru", "Умирать так умирать, зачем же еще хрипеть?"},
      {"uk", "Автодоповнення працює у всіх рядках введення."},
      {"uk", "Можна вибрати редактор для F4 за допомогою змінної оточення EDITOR."},
      {"ar", "ألم أخبرك أنّه ليس هناك بيض عيد الفصح في هذا البرنامج؟"},
      // Prose: the installation guide and the Debian reference manual.
      {"ca", "El vostre sistema està connectat a una xarxa i el vostre correu s'envia i es rep "
             "directament amb SMTP."},
      {"da", "Vælg opgaven “Skrivebordsmiljø” hvis du ønsker at have et grafisk skrivebord efter "
             "installationen."},
      {"es", "Esto hace que UTF-8 sea la opción preferida moderna."},
      {"fr", "Ces adresses ne doivent pas être utilisées par ailleurs."},
      {"it", "Attendere lo scaricamento, l'installazione e la configurazione del sistema di base."},
      {"nl", "Wij zijn ervan overtuigd dat u zult ontdekken dat het resultaat werkelijk meer is "
             "dan de som der delen."},
      {"pt", "Pode calcular o valor md5sum e fazer a imagem ISO9660 directamente a partir do "
             "aparelho CD-ROM como a seguir."},
      {"ro", "Ordinea lor de afișare ar putea fi diferită față de cea cu care sunteți obișnuit."},
      {"ru", "После этого, вы должны видеть то, что набираете."},
      {"sv", "Kontrollera om det uppstod felmeddelanden efter körning av kommandot."},
  };
  for (const auto &c : cases) {
    // Traced by text, since several rows share a language and "en" alone would not tell which one
    // failed.
    SCOPED_TRACE(c.text);
    const Detection d = shipped().detect(c.text, 3);
    EXPECT_EQ(d.language(), c.language);
    // Stricter than a right answer: a change that only rescales the scores can keep the ranking,
    // pass the line above and still fail here.
    EXPECT_EQ(d.reliability, Reliability::confident);
  }
}

// East Asian input methods type Latin text in full-width letters: it must be read as the same
// text in ordinary letters, and half-width kana as kana.
TEST(ShippedBundleTests, FullWidthAndHalfWidthTextIsReadAsItsOrdinaryLetters) {
  // Each scalar of the printable ASCII range moved to its full-width form; spaces stay.
  const auto fullWidth = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
      // Covers '!' to '~'. A byte of a multi-byte UTF-8 sequence fails one of the two comparisons
      // whether char is signed or not, so it is copied unchanged.
      if (c > ' ' && c < 0x7F) {
        // The full-width forms follow ASCII order from U+FF01, the full-width '!', so one offset
        // serves the whole range. For 'A' (0x41) the offset from '!' (0x21) is 0x20, which gives
        // U+FF21, the full-width 'A'.
        appendUTF8(out, static_cast<char32_t>(0xFF01 + (c - '!')));
      } else {
        out += c;
      }
    }
    return out;
  };
  // The sentences are pure ASCII because fullWidth moves nothing else: an accented letter would
  // stay ordinary in the middle of a wide word.
  const std::string sentences[] = {
      "This is a sentence that an input method typed in full width.",
      "Das ist ein Satz, den jemand in voller Breite geschrieben hat.",
      "Voici une phrase que quelqu'un a saisie en pleine largeur.",
      "Esta es una frase escrita con letras de ancho completo.",
      "Dit is een zin die iemand op volle breedte heeft getypt.",
  };
  for (const auto &sentence : sentences) {
    SCOPED_TRACE(sentence);
    const Detection ordinary = shipped().detect(sentence, 3);
    const Detection wide = shipped().detect(fullWidth(sentence), 3);
    // Comparing the normalized text first helps to place a failure: if this holds and the
    // candidates differ, the difference arose outside the normalized text.
    EXPECT_EQ(wide.normalized, ordinary.normalized);
    EXPECT_EQ(wide.candidates, ordinary.candidates);
    EXPECT_EQ(wide.reliability, ordinary.reliability);
  }
  // In half-width kana the voicing mark is a character of its own, as in ﾋﾟ and ｶﾞ, so this text
  // also covers letters written as two scalars.
  const Detection kana = shipped().detect("ｺﾝﾋﾟｭｰﾀｰ ｦ ｶﾞｯｺｳ ﾃﾞ ﾂｶｲﾏｽ", 3);
  EXPECT_EQ(kana.language(), "ja");
  // The right language alone would not show that the script settled it, so the route's verdict is
  // checked too.
  EXPECT_EQ(kana.route.verdict, Verdict::decisive);
}

// Repeating a sentence keeps its mix of words the same, so a change of answer between passes comes
// from length and not from new vocabulary.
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
      // Appended after the check, so pass `times` sees exactly that many copies: one at first, six
      // at the last. The space keeps the last word of one copy from joining the first word of the
      // next.
      text += " " + sentence;
    }
  }
  // Every bias is zero, so no language gains from a prior that the text outgrows.
  for (float bias : shipped().weights.linearBias) {
    EXPECT_EQ(bias, 0.0f);
  }
}

// Reads the loaded fields without detecting anything, so it can catch weights and metadata that
// disagree even when the sentences above still pass.
TEST(ShippedBundleTests, MetadataFitsTheDeclaration) {
  const Metadata &m = shipped().metadata;
  // The embedding is one flat array with a row of `dimension` values for each bucket: 4096 buckets
  // of dimension 3 would need 12288 entries.
  EXPECT_EQ(shipped().weights.embedding.size(),
            static_cast<std::size_t>(m.numBuckets * m.dimension));
  // Every Latin-script label is a label, and no language a script decides is scored.
  const std::set<std::string> labels(m.labels.begin(), m.labels.end());
  for (const auto &latin : m.latinLabels) {
    EXPECT_TRUE(labels.contains(latin)) << latin;
  }
  // The codes here come from the script tables and the labels from the bundle, so adding a
  // language to either side can break this check.
  for (const auto &[script, code] : ScriptTables::decisive()) {
    EXPECT_FALSE(labels.contains(code)) << code;
  }
}

} // namespace
} // namespace vkl::glosk
