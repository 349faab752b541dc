// The photo model's tag vocabulary: one constant per id, in id order.
#include "Lumek/Tag.hpp"

#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

namespace vkl::lumek {

// Gives the photo tag ids typed constants, so that code can name a tag without spelling its
// string, and turns tags to and from JSON. The constants are defined first; vocabulary() then
// copies them, in the same order, into one list built on its first call. The JSON pair carries
// nothing but the id text: to_json writes rawValue, and from_json builds a Tag from the string it
// reads without consulting the list. A new tag takes three matching edits: the member's
// declaration in the class, its definition here and its entry in the list. A forgotten list entry
// still compiles and links, and leaves the list one short.
const Tag Tag::academicDress{"academic_dress"};
// The order is by the bytes of the id. An underscore (0x5F) sorts below the lowercase letters
// (from 0x61), so accident_disaster comes before accidental: both start with "accident", and then
// '_' is compared with 'a'.
const Tag Tag::accidentDisaster{"accident_disaster"};
const Tag Tag::accidental{"accidental"};
const Tag Tag::accordion{"accordion"};
const Tag Tag::acousticElectricGuitar{"acoustic_electric_guitar"};
const Tag Tag::actionFigure{"action_figure"};
const Tag Tag::adolescent{"adolescent"};
const Tag Tag::aerialPhotography{"aerial_photography"};
// A case-blind sort of the constant names breaks the id order. It would move airTravel behind
// airplane, because 't' follows 'p', while the id air_travel belongs before aircraft because '_'
// sorts below 'c'. Sort new entries by the string, not by the name.
const Tag Tag::airTravel{"air_travel"};
const Tag Tag::aircraft{"aircraft"};
const Tag Tag::airliner{"airliner"};
const Tag Tag::airplane{"airplane"};
const Tag Tag::alcoholicBeverage{"alcoholic_beverage"};
// american_football, football and soccer are three separate ids, and nothing here ties them
// together. Code that asks for one gets no match from the other two, so a search meant to cover
// them all has to name all three constants.
const Tag Tag::americanFootball{"american_football"};
const Tag Tag::americanShorthair{"american_shorthair"};
const Tag Tag::animal{"animal"};
const Tag Tag::antelope{"antelope"};
// Entries for kinds of car are spread through the table by their first word: antique_car,
// classic_car, race_car, sports_car, supercar and vintage_car. None of them implies the plain car
// entry here; a constant holds its own id and no parent. Code that wants the whole family has to
// list its members.
const Tag Tag::antiqueCar{"antique_car"};
const Tag Tag::apartment{"apartment"};
const Tag Tag::apple{"apple"};
const Tag Tag::aquarium{"aquarium"};
const Tag Tag::architecture{"architecture"};
const Tag Tag::army{"army"};
const Tag Tag::art{"art"};
const Tag Tag::audience{"audience"};
const Tag Tag::audioEquipment{"audio_equipment"};
const Tag Tag::australianShepherd{"australian_shepherd"};
const Tag Tag::aviation{"aviation"};
const Tag Tag::baby{"baby"};
const Tag Tag::backpack{"backpack"};
// Entries that judge the picture, such as bad_framing, bad_lighting and blurry, stand among
// entries for things seen in it. Sorting is the only arrangement in the table, so a neighbour says
// nothing about kind, and code that needs a group must pick its constants one by one.
const Tag Tag::badFraming{"bad_framing"};
const Tag Tag::badLighting{"bad_lighting"};
const Tag Tag::bag{"bag"};
const Tag Tag::bakedGoods{"baked_goods"};
const Tag Tag::balcony{"balcony"};
// The second word belongs to the id and cannot be dropped. The same goes for bridge_structure,
// crane_machine and orange_fruit: the table has no plain ball, bridge, crane or orange for a
// shortened string to match.
const Tag Tag::ballObject{"ball_object"};
const Tag Tag::balloon{"balloon"};
const Tag Tag::banana{"banana"};
const Tag Tag::banner{"banner"};
// There is no plain baseball id, only baseball_bat, baseball_glove and baseball_sport. Basketball
// is present only as basketball_sport, and volleyball only as volleyball_ball and
// volleyball_sport.
const Tag Tag::baseballBat{"baseball_bat"};
const Tag Tag::baseballGlove{"baseball_glove"};
const Tag Tag::baseballSport{"baseball_sport"};
const Tag Tag::basket{"basket"};
const Tag Tag::basketballSport{"basketball_sport"};
const Tag Tag::bathroom{"bathroom"};
const Tag Tag::bathtub{"bathtub"};
const Tag Tag::beach{"beach"};
// Some ids are the beginning of others: bear is followed by beard, and further down cat by cattle
// and car by carpet. Compare whole ids; a test for the prefix "bear" would accept beard as well.
const Tag Tag::bear{"bear"};
const Tag Tag::beard{"beard"};
const Tag Tag::bed{"bed"};
const Tag Tag::bee{"bee"};
const Tag Tag::beer{"beer"};
const Tag Tag::beetle{"beetle"};
const Tag Tag::belt{"belt"};
const Tag Tag::bench{"bench"};
const Tag Tag::berry{"berry"};
const Tag Tag::bicycle{"bicycle"};
const Tag Tag::bicycleHelmet{"bicycle_helmet"};
const Tag Tag::billboard{"billboard"};
const Tag Tag::bird{"bird"};
const Tag Tag::birthday{"birthday"};
const Tag Tag::birthdayCake{"birthday_cake"};
// Constant names follow from the ids by a fixed rule: drop each underscore and capitalise the
// letter after it, so black_and_white becomes blackAndWhite. The rule also runs backwards, each
// capital becoming an underscore and its lowercase letter, which makes it easy to check that a
// name and its string belong together.
const Tag Tag::blackAndWhite{"black_and_white"};
const Tag Tag::blackCat{"black_cat"};
const Tag Tag::blazer{"blazer"};
const Tag Tag::bloodInjury{"blood_injury"};
const Tag Tag::blossom{"blossom"};
const Tag Tag::blouse{"blouse"};
// blurry and sharp are two independent entries. Nothing in this table makes them exclude each
// other, so the absence of one must not be read as the presence of the other.
const Tag Tag::blurry{"blurry"};
const Tag Tag::boat{"boat"};
const Tag Tag::bokeh{"bokeh"};
const Tag Tag::book{"book"};
const Tag Tag::bookcase{"bookcase"};
const Tag Tag::boot{"boot"};
const Tag Tag::borderCollie{"border_collie"};
const Tag Tag::bottle{"bottle"};
const Tag Tag::bouquet{"bouquet"};
const Tag Tag::bowl{"bowl"};
const Tag Tag::bowling{"bowling"};
const Tag Tag::boxer{"boxer"};
const Tag Tag::boxingRing{"boxing_ring"};
const Tag Tag::boy{"boy"};
const Tag Tag::bracelet{"bracelet"};
const Tag Tag::brassiere{"brassiere"};
const Tag Tag::bread{"bread"};
const Tag Tag::brick{"brick"};
const Tag Tag::bride{"bride"};
const Tag Tag::bridgeStructure{"bridge_structure"};
const Tag Tag::bronzeSculpture{"bronze_sculpture"};
const Tag Tag::building{"building"};
const Tag Tag::bull{"bull"};
const Tag Tag::bulldog{"bulldog"};
const Tag Tag::burmese{"burmese"};
const Tag Tag::bus{"bus"};
const Tag Tag::bust{"bust"};
const Tag Tag::butterfly{"butterfly"};
const Tag Tag::cake{"cake"};
const Tag Tag::camera{"camera"};
const Tag Tag::canal{"canal"};
const Tag Tag::candid{"candid"};
const Tag Tag::candle{"candle"};
const Tag Tag::candy{"candy"};
const Tag Tag::cannon{"cannon"};
const Tag Tag::canoe{"canoe"};
const Tag Tag::cap{"cap"};
const Tag Tag::car{"car"};
// car_seat stands between car and carpet. A string that ends sorts before a longer one that
// continues it, so car comes first; then '_' sorts below 'p', which puts car_seat ahead of carpet.
const Tag Tag::carSeat{"car_seat"};
const Tag Tag::carpet{"carpet"};
const Tag Tag::carrot{"carrot"};
const Tag Tag::cartoon{"cartoon"};
const Tag Tag::castle{"castle"};
const Tag Tag::cat{"cat"};
const Tag Tag::cattle{"cattle"};
const Tag Tag::cave{"cave"};
const Tag Tag::cello{"cello"};
const Tag Tag::cemetery{"cemetery"};
const Tag Tag::chair{"chair"};
const Tag Tag::chandelier{"chandelier"};
// An id with "or" in it is one tag for both halves: chart_or_slide cannot tell a chart from a
// slide. The same holds for illustration_or_art, meme_or_graphic and test_or_duplicate_shot.
const Tag Tag::chartOrSlide{"chart_or_slide"};
const Tag Tag::chess{"chess"};
const Tag Tag::chestOfDrawers{"chest_of_drawers"};
const Tag Tag::chicken{"chicken"};
const Tag Tag::child{"child"};
const Tag Tag::childArt{"child_art"};
const Tag Tag::chocolate{"chocolate"};
const Tag Tag::christmas{"christmas"};
const Tag Tag::christmasTree{"christmas_tree"};
const Tag Tag::church{"church"};
const Tag Tag::city{"city"};
const Tag Tag::cityscape{"cityscape"};
const Tag Tag::classicCar{"classic_car"};
const Tag Tag::clock{"clock"};
const Tag Tag::clothing{"clothing"};
const Tag Tag::cloud{"cloud"};
const Tag Tag::coast{"coast"};
const Tag Tag::coat{"coat"};
const Tag Tag::cocktail{"cocktail"};
const Tag Tag::coffeeCup{"coffee_cup"};
const Tag Tag::coffeeDrink{"coffee_drink"};
const Tag Tag::coffeeTable{"coffee_table"};
const Tag Tag::coin{"coin"};
const Tag Tag::commonSunflower{"common_sunflower"};
const Tag Tag::computer{"computer"};
const Tag Tag::computerKeyboard{"computer_keyboard"};
const Tag Tag::computerMonitor{"computer_monitor"};
const Tag Tag::computerMouse{"computer_mouse"};
const Tag Tag::concert{"concert"};
const Tag Tag::convenienceStore{"convenience_store"};
const Tag Tag::cookie{"cookie"};
const Tag Tag::cosmetics{"cosmetics"};
const Tag Tag::costume{"costume"};
// couch, sofa_bed and studio_couch are separate ids that sit far apart in the table. No synonyms
// are resolved here, so a tag stored under one of them is not found under another.
const Tag Tag::couch{"couch"};
const Tag Tag::cowboyHat{"cowboy_hat"};
const Tag Tag::crab{"crab"};
const Tag Tag::craneMachine{"crane_machine"};
const Tag Tag::creamDrink{"cream_drink"};
const Tag Tag::cross{"cross"};
const Tag Tag::crossCountryRunning{"cross_country_running"};
const Tag Tag::crowd{"crowd"};
const Tag Tag::crown{"crown"};
const Tag Tag::cumulus{"cumulus"};
const Tag Tag::cup{"cup"};
const Tag Tag::cupboard{"cupboard"};
const Tag Tag::cupcake{"cupcake"};
const Tag Tag::curtain{"curtain"};
const Tag Tag::cycleSport{"cycle_sport"};
const Tag Tag::dance{"dance"};
const Tag Tag::deer{"deer"};
const Tag Tag::denim{"denim"};
const Tag Tag::desk{"desk"};
const Tag Tag::dessert{"dessert"};
const Tag Tag::dinosaur{"dinosaur"};
const Tag Tag::displayDevice{"display_device"};
const Tag Tag::distilledBeverage{"distilled_beverage"};
const Tag Tag::document{"document"};
const Tag Tag::dog{"dog"};
const Tag Tag::doll{"doll"};
const Tag Tag::dolphin{"dolphin"};
const Tag Tag::door{"door"};
const Tag Tag::dragonfly{"dragonfly"};
const Tag Tag::drawing{"drawing"};
const Tag Tag::dress{"dress"};
const Tag Tag::dressShirt{"dress_shirt"};
const Tag Tag::drink{"drink"};
const Tag Tag::drum{"drum"};
const Tag Tag::duck{"duck"};
const Tag Tag::eagle{"eagle"};
const Tag Tag::earring{"earring"};
const Tag Tag::egg{"egg"};
const Tag Tag::elephant{"elephant"};
const Tag Tag::engine{"engine"};
const Tag Tag::englishCockerSpaniel{"english_cocker_spaniel"};
// A constant does not tell how its tag is decided. In TagSpec, the model list ties an id to a
// network output, and the photo and face lists tie an id to a rule. Those lists hold ids as plain
// strings, so changing a string here does not change them, and a difference between the two raises
// no compile error.
const Tag Tag::everyoneLooking{"everyone_looking"};
const Tag Tag::everyoneSmiling{"everyone_smiling"};
const Tag Tag::eyesClosed{"eyes_closed"};
const Tag Tag::falcon{"falcon"};
const Tag Tag::fastFood{"fast_food"};
const Tag Tag::fedora{"fedora"};
const Tag Tag::fence{"fence"};
const Tag Tag::fictionalCharacter{"fictional_character"};
const Tag Tag::field{"field"};
const Tag Tag::figurine{"figurine"};
const Tag Tag::fire{"fire"};
const Tag Tag::fireHydrant{"fire_hydrant"};
const Tag Tag::firefighter{"firefighter"};
const Tag Tag::fireplace{"fireplace"};
const Tag Tag::fireworks{"fireworks"};
const Tag Tag::fish{"fish"};
const Tag Tag::fixedWingAircraft{"fixed_wing_aircraft"};
const Tag Tag::flag{"flag"};
const Tag Tag::flower{"flower"};
const Tag Tag::flowerpot{"flowerpot"};
const Tag Tag::fog{"fog"};
const Tag Tag::food{"food"};
const Tag Tag::football{"football"};
const Tag Tag::footballHelmet{"football_helmet"};
const Tag Tag::footwear{"footwear"};
const Tag Tag::forest{"forest"};
const Tag Tag::forgettable{"forgettable"};
const Tag Tag::fork{"fork"};
const Tag Tag::fountain{"fountain"};
const Tag Tag::frenchFries{"french_fries"};
const Tag Tag::friedFood{"fried_food"};
const Tag Tag::frog{"frog"};
const Tag Tag::fruit{"fruit"};
const Tag Tag::funeral{"funeral"};
const Tag Tag::furniture{"furniture"};
const Tag Tag::gardenRoses{"garden_roses"};
const Tag Tag::gate{"gate"};
const Tag Tag::giraffe{"giraffe"};
const Tag Tag::girl{"girl"};
const Tag Tag::glass{"glass"};
const Tag Tag::glasses{"glasses"};
const Tag Tag::glove{"glove"};
const Tag Tag::goat{"goat"};
const Tag Tag::goggles{"goggles"};
const Tag Tag::goldenRetriever{"golden_retriever"};
const Tag Tag::golf{"golf"};
const Tag Tag::goose{"goose"};
const Tag Tag::gown{"gown"};
const Tag Tag::graduation{"graduation"};
const Tag Tag::graffiti{"graffiti"};
const Tag Tag::grape{"grape"};
const Tag Tag::grass{"grass"};
const Tag Tag::grassland{"grassland"};
const Tag Tag::grave{"grave"};
const Tag Tag::grilling{"grilling"};
const Tag Tag::groupShot{"group_shot"};
const Tag Tag::guitar{"guitar"};
const Tag Tag::guitarist{"guitarist"};
const Tag Tag::gun{"gun"};
const Tag Tag::halloween{"halloween"};
const Tag Tag::hamburger{"hamburger"};
const Tag Tag::handbag{"handbag"};
const Tag Tag::handwriting{"handwriting"};
const Tag Tag::happy{"happy"};
const Tag Tag::harborSeal{"harbor_seal"};
const Tag Tag::hat{"hat"};
const Tag Tag::headphones{"headphones"};
const Tag Tag::helicopter{"helicopter"};
const Tag Tag::helmet{"helmet"};
const Tag Tag::highHeels{"high_heels"};
const Tag Tag::hiking{"hiking"};
const Tag Tag::hill{"hill"};
const Tag Tag::himalayan{"himalayan"};
const Tag Tag::hockey{"hockey"};
const Tag Tag::homeAppliance{"home_appliance"};
const Tag Tag::hoodie{"hoodie"};
const Tag Tag::horizon{"horizon"};
const Tag Tag::horse{"horse"};
const Tag Tag::horseRacing{"horse_racing"};
const Tag Tag::hotAirBalloon{"hot_air_balloon"};
const Tag Tag::house{"house"};
const Tag Tag::houseplant{"houseplant"};
// The id is human_face; there is no plain face entry. TagSpec::face is something else, a list of
// rules whose results are given per face, and its name has no link to this constant.
const Tag Tag::humanFace{"human_face"};
const Tag Tag::hut{"hut"};
const Tag Tag::iceCream{"ice_cream"};
const Tag Tag::iceSkating{"ice_skating"};
const Tag Tag::icing{"icing"};
const Tag Tag::idCard{"id_card"};
const Tag Tag::identityDocument{"identity_document"};
const Tag Tag::illustration{"illustration"};
// illustration_or_art exists beside the separate ids illustration and art. The three are distinct
// strings, so neither of the single words stands in for the combined tag.
const Tag Tag::illustrationOrArt{"illustration_or_art"};
const Tag Tag::insect{"insect"};
const Tag Tag::jacket{"jacket"};
const Tag Tag::jeans{"jeans"};
const Tag Tag::jersey{"jersey"};
const Tag Tag::jetAircraft{"jet_aircraft"};
// Spelling is part of the id and follows no single variety of English: jewellery and neighbourhood
// are British forms, while harbor_seal is American. Making them uniform would produce strings that
// no longer equal ids already written to JSON.
const Tag Tag::jewellery{"jewellery"};
const Tag Tag::juice{"juice"};
const Tag Tag::jungle{"jungle"};
const Tag Tag::keeper{"keeper"};
const Tag Tag::kiss{"kiss"};
const Tag Tag::kitchen{"kitchen"};
const Tag Tag::kitchenAppliance{"kitchen_appliance"};
const Tag Tag::kitchenDiningRoomTable{"kitchen_dining_room_table"};
const Tag Tag::knife{"knife"};
const Tag Tag::labradorRetriever{"labrador_retriever"};
const Tag Tag::ladder{"ladder"};
const Tag Tag::lake{"lake"};
const Tag Tag::lamp{"lamp"};
const Tag Tag::landmark{"landmark"};
const Tag Tag::landscape{"landscape"};
const Tag Tag::lantern{"lantern"};
const Tag Tag::laptop{"laptop"};
const Tag Tag::lavenderPlant{"lavender_plant"};
const Tag Tag::lawn{"lawn"};
const Tag Tag::leaf{"leaf"};
const Tag Tag::leafVegetable{"leaf_vegetable"};
const Tag Tag::lego{"lego"};
const Tag Tag::lemonPlant{"lemon_plant"};
const Tag Tag::letterMessage{"letter_message"};
const Tag Tag::lightAircraft{"light_aircraft"};
const Tag Tag::lighthouse{"lighthouse"};
const Tag Tag::lightning{"lightning"};
const Tag Tag::lily{"lily"};
const Tag Tag::lion{"lion"};
const Tag Tag::lipstick{"lipstick"};
const Tag Tag::lizard{"lizard"};
const Tag Tag::lookingAtCamera{"looking_at_camera"};
const Tag Tag::lookingAway{"looking_away"};
const Tag Tag::loudspeaker{"loudspeaker"};
const Tag Tag::lowContent{"low_content"};
const Tag Tag::luggageAndBags{"luggage_and_bags"};
const Tag Tag::maineCoon{"maine_coon"};
const Tag Tag::man{"man"};
const Tag Tag::mannequin{"mannequin"};
const Tag Tag::manx{"manx"};
// This member shares its name with std::map. Inside the scope of Tag an unqualified map means this
// constant, so the container has to be written with its std:: prefix there.
const Tag Tag::map{"map"};
const Tag Tag::maple{"maple"};
const Tag Tag::marineMammal{"marine_mammal"};
const Tag Tag::mask{"mask"};
const Tag Tag::meal{"meal"};
const Tag Tag::meat{"meat"};
const Tag Tag::mechanicalFan{"mechanical_fan"};
const Tag Tag::medicalHospital{"medical_hospital"};
const Tag Tag::medicalReference{"medical_reference"};
const Tag Tag::memeOrGraphic{"meme_or_graphic"};
const Tag Tag::menu{"menu"};
const Tag Tag::metropolis{"metropolis"};
const Tag Tag::metropolitanArea{"metropolitan_area"};
const Tag Tag::microphone{"microphone"};
const Tag Tag::military{"military"};
const Tag Tag::militaryAircraft{"military_aircraft"};
const Tag Tag::militaryCamouflage{"military_camouflage"};
const Tag Tag::militaryUniform{"military_uniform"};
const Tag Tag::mirror{"mirror"};
const Tag Tag::mobilePhone{"mobile_phone"};
const Tag Tag::monkey{"monkey"};
const Tag Tag::monument{"monument"};
const Tag Tag::moon{"moon"};
// This id comes before motorcycle, since the two agree up to "mot" and 'h' sorts below 'o'. The
// separate butterfly entry stays under its own letter, and neither of the two stands for the
// other.
const Tag Tag::mothsAndButterflies{"moths_and_butterflies"};
const Tag Tag::motorcycle{"motorcycle"};
const Tag Tag::motorsport{"motorsport"};
const Tag Tag::mountain{"mountain"};
const Tag Tag::mountainRange{"mountain_range"};
const Tag Tag::moustache{"moustache"};
const Tag Tag::muffin{"muffin"};
const Tag Tag::mug{"mug"};
const Tag Tag::mushroom{"mushroom"};
const Tag Tag::music{"music"};
const Tag Tag::musicalEnsemble{"musical_ensemble"};
const Tag Tag::musicalKeyboard{"musical_keyboard"};
const Tag Tag::musician{"musician"};
const Tag Tag::narrowBodyAircraft{"narrow_body_aircraft"};
const Tag Tag::necklace{"necklace"};
const Tag Tag::neighbourhood{"neighbourhood"};
const Tag Tag::newspaper{"newspaper"};
const Tag Tag::norwegianForestCat{"norwegian_forest_cat"};
// nsfw_explicit, nsfw_suggestive and sensitive get no special treatment here. They are returned by
// vocabulary() and written to JSON like the rest, so a caller that offers the list for display
// must leave them out itself if they are unwanted.
const Tag Tag::nsfwExplicit{"nsfw_explicit"};
const Tag Tag::nsfwSuggestive{"nsfw_suggestive"};
// ocean and sea are different ids, as are coast, shore and beach. Where the difference does not
// matter to a caller, the caller has to accept each of them.
const Tag Tag::ocean{"ocean"};
const Tag Tag::officeBuilding{"office_building"};
const Tag Tag::orangeFruit{"orange_fruit"};
// other is an ordinary id and not a fallback. from_json does not replace a string missing from the
// table with this tag; it builds a Tag from the string as it was read.
const Tag Tag::other{"other"};
const Tag Tag::outerwear{"outerwear"};
const Tag Tag::overheadPowerLine{"overhead_power_line"};
const Tag Tag::owl{"owl"};
const Tag Tag::painting{"painting"};
const Tag Tag::palmTree{"palm_tree"};
const Tag Tag::parachute{"parachute"};
const Tag Tag::parrot{"parrot"};
const Tag Tag::pasta{"pasta"};
const Tag Tag::pastry{"pastry"};
const Tag Tag::peakMoment{"peak_moment"};
const Tag Tag::pedestrian{"pedestrian"};
const Tag Tag::pen{"pen"};
const Tag Tag::penguin{"penguin"};
// people, person, pedestrian and crowd are separate tags with no count or order among them.
// Finding people does not mean that person is set too, at least not through anything in this
// table.
const Tag Tag::people{"people"};
const Tag Tag::performingArts{"performing_arts"};
const Tag Tag::persian{"persian"};
const Tag Tag::person{"person"};
const Tag Tag::personalComputer{"personal_computer"};
const Tag Tag::personalFlotationDevice{"personal_flotation_device"};
const Tag Tag::pet{"pet"};
// Tag::photo is one tag whose id is the word photo. TagSpec::photo is a list of rule tags, and the
// two are unrelated in spite of the shared name.
const Tag Tag::photo{"photo"};
const Tag Tag::photoOfScreen{"photo_of_screen"};
const Tag Tag::piano{"piano"};
const Tag Tag::pictureFrame{"picture_frame"};
const Tag Tag::pig{"pig"};
const Tag Tag::pizza{"pizza"};
const Tag Tag::plant{"plant"};
const Tag Tag::plate{"plate"};
const Tag Tag::playground{"playground"};
const Tag Tag::podium{"podium"};
const Tag Tag::pond{"pond"};
const Tag Tag::poodle{"poodle"};
const Tag Tag::porch{"porch"};
const Tag Tag::portrait{"portrait"};
const Tag Tag::poster{"poster"};
const Tag Tag::printedCircuitBoard{"printed_circuit_board"};
const Tag Tag::projectionScreen{"projection_screen"};
const Tag Tag::publicTransport{"public_transport"};
const Tag Tag::pug{"pug"};
const Tag Tag::pumpkin{"pumpkin"};
const Tag Tag::rabbit{"rabbit"};
const Tag Tag::raceCar{"race_car"};
const Tag Tag::racing{"racing"};
const Tag Tag::racingBicycle{"racing_bicycle"};
const Tag Tag::racket{"racket"};
const Tag Tag::railroadCar{"railroad_car"};
const Tag Tag::railway{"railway"};
const Tag Tag::rainbow{"rainbow"};
const Tag Tag::rat{"rat"};
const Tag Tag::receipt{"receipt"};
const Tag Tag::reef{"reef"};
// Five ids contain this word: reference, reference_photo, medical_reference, repair_reference and
// shopping_reference. The plain one is not a heading for the others; a test for Tag::reference
// compares with the id "reference" alone.
const Tag Tag::reference{"reference"};
const Tag Tag::referencePhoto{"reference_photo"};
const Tag Tag::refrigerator{"refrigerator"};
const Tag Tag::repairReference{"repair_reference"};
const Tag Tag::reptile{"reptile"};
const Tag Tag::residentialArea{"residential_area"};
const Tag Tag::rifle{"rifle"};
const Tag Tag::river{"river"};
const Tag Tag::road{"road"};
const Tag Tag::rock{"rock"};
const Tag Tag::rose{"rose"};
const Tag Tag::rotated{"rotated"};
const Tag Tag::rottweiler{"rottweiler"};
const Tag Tag::ruins{"ruins"};
const Tag Tag::running{"running"};
const Tag Tag::sailboat{"sailboat"};
const Tag Tag::salad{"salad"};
const Tag Tag::sand{"sand"};
const Tag Tag::sandal{"sandal"};
const Tag Tag::sandwich{"sandwich"};
const Tag Tag::saxophone{"saxophone"};
const Tag Tag::scarf{"scarf"};
const Tag Tag::scooter{"scooter"};
const Tag Tag::screenshot{"screenshot"};
const Tag Tag::sculpture{"sculpture"};
const Tag Tag::sea{"sea"};
// sea_lion falls between sea and seafood for the same reason that car_seat precedes carpet: after
// the shared "sea", '_' is lower than 'f'.
const Tag Tag::seaLion{"sea_lion"};
const Tag Tag::seafood{"seafood"};
const Tag Tag::selfie{"selfie"};
const Tag Tag::seniorCitizen{"senior_citizen"};
const Tag Tag::sensitive{"sensitive"};
const Tag Tag::sharp{"sharp"};
const Tag Tag::shed{"shed"};
const Tag Tag::sheep{"sheep"};
const Tag Tag::shellfish{"shellfish"};
const Tag Tag::shihTzu{"shih_tzu"};
const Tag Tag::ship{"ship"};
const Tag Tag::shirt{"shirt"};
const Tag Tag::shoe{"shoe"};
const Tag Tag::shoppingReference{"shopping_reference"};
const Tag Tag::shore{"shore"};
const Tag Tag::shorts{"shorts"};
const Tag Tag::shower{"shower"};
const Tag Tag::shrubPlant{"shrub_plant"};
const Tag Tag::siamese{"siamese"};
const Tag Tag::sidewalk{"sidewalk"};
const Tag Tag::singleLensReflexCamera{"single_lens_reflex_camera"};
const Tag Tag::sink{"sink"};
const Tag Tag::skateboard{"skateboard"};
const Tag Tag::sketch{"sketch"};
const Tag Tag::ski{"ski"};
// ski and skiing are two tags, and water_skiing is a third under its own letter. Both names
// compile wherever a Tag is expected, so a mix-up between them shows only as a tag that never
// matches.
const Tag Tag::skiing{"skiing"};
const Tag Tag::skirt{"skirt"};
const Tag Tag::skull{"skull"};
const Tag Tag::sky{"sky"};
const Tag Tag::skyline{"skyline"};
const Tag Tag::skyscraper{"skyscraper"};
const Tag Tag::smartphone{"smartphone"};
// smile and smiling differ only in their ending but are separate ids, and happy is another. Take
// care to use the one that the data carries, since the compiler accepts each of them equally.
const Tag Tag::smile{"smile"};
const Tag Tag::smiling{"smiling"};
const Tag Tag::snack{"snack"};
const Tag Tag::snake{"snake"};
const Tag Tag::sneakers{"sneakers"};
const Tag Tag::snow{"snow"};
const Tag Tag::snowboarding{"snowboarding"};
const Tag Tag::soccer{"soccer"};
const Tag Tag::sock{"sock"};
const Tag Tag::sofaBed{"sofa_bed"};
const Tag Tag::softDrink{"soft_drink"};
const Tag Tag::soil{"soil"};
const Tag Tag::soldier{"soldier"};
const Tag Tag::sparrow{"sparrow"};
const Tag Tag::speech{"speech"};
const Tag Tag::spider{"spider"};
const Tag Tag::spoon{"spoon"};
const Tag Tag::sports{"sports"};
const Tag Tag::sportsCar{"sports_car"};
const Tag Tag::sportsUniform{"sports_uniform"};
const Tag Tag::sportsVenue{"sports_venue"};
// squash_plant, like shrub_plant, lemon_plant and lavender_plant, keeps its last word as part of
// the id. The table has no squash, shrub, lemon or lavender on its own.
const Tag Tag::squashPlant{"squash_plant"};
const Tag Tag::squirrel{"squirrel"};
const Tag Tag::stadium{"stadium"};
const Tag Tag::stage{"stage"};
const Tag Tag::stainedGlass{"stained_glass"};
const Tag Tag::stairs{"stairs"};
const Tag Tag::statue{"statue"};
const Tag Tag::steeringWheel{"steering_wheel"};
const Tag Tag::stoneCarving{"stone_carving"};
const Tag Tag::stool{"stool"};
const Tag Tag::strawberry{"strawberry"};
const Tag Tag::street{"street"};
const Tag Tag::streetLight{"street_light"};
const Tag Tag::studioCouch{"studio_couch"};
const Tag Tag::stuffedToy{"stuffed_toy"};
const Tag Tag::suit{"suit"};
const Tag Tag::sun{"sun"};
const Tag Tag::sunHat{"sun_hat"};
const Tag Tag::sunglasses{"sunglasses"};
const Tag Tag::sunset{"sunset"};
const Tag Tag::supercar{"supercar"};
const Tag Tag::superhero{"superhero"};
const Tag Tag::surfboard{"surfboard"};
const Tag Tag::surfing{"surfing"};
const Tag Tag::surprised{"surprised"};
const Tag Tag::sushi{"sushi"};
const Tag Tag::swan{"swan"};
const Tag Tag::sweater{"sweater"};
const Tag Tag::swimming{"swimming"};
const Tag Tag::swimmingPool{"swimming_pool"};
const Tag Tag::swimwear{"swimwear"};
// The id starts with a one-letter word, so the naming rule gives tShirt for t_shirt. It opens the
// letter t because its second character, '_', sorts below the 'a' of table.
const Tag Tag::tShirt{"t_shirt"};
const Tag Tag::table{"table"};
const Tag Tag::tabletComputer{"tablet_computer"};
const Tag Tag::tank{"tank"};
const Tag Tag::taxi{"taxi"};
const Tag Tag::tea{"tea"};
const Tag Tag::technicalFlaw{"technical_flaw"};
const Tag Tag::teddyBear{"teddy_bear"};
const Tag Tag::telephone{"telephone"};
const Tag Tag::television{"television"};
const Tag Tag::temple{"temple"};
const Tag Tag::tennis{"tennis"};
const Tag Tag::tent{"tent"};
// This constant is separate from TagSpec::duplicates, which holds a DuplicateRule. Nothing here
// connects the tag to that member, so changing one leaves the other as it was.
const Tag Tag::testOrDuplicateShot{"test_or_duplicate_shot"};
const Tag Tag::tie{"tie"};
const Tag Tag::tiger{"tiger"};
const Tag Tag::toddler{"toddler"};
const Tag Tag::toilet{"toilet"};
const Tag Tag::tomato{"tomato"};
const Tag Tag::tortoise{"tortoise"};
const Tag Tag::tower{"tower"};
// tower_block comes before town because the comparison is settled at the fourth letter, where 'e'
// sorts below 'n'; the underscore later in the id plays no part.
const Tag Tag::towerBlock{"tower_block"};
const Tag Tag::town{"town"};
const Tag Tag::toy{"toy"};
const Tag Tag::trackAndFieldAthletics{"track_and_field_athletics"};
const Tag Tag::tractor{"tractor"};
const Tag Tag::trafficLight{"traffic_light"};
const Tag Tag::trafficSign{"traffic_sign"};
const Tag Tag::train{"train"};
const Tag Tag::tray{"tray"};
const Tag Tag::tree{"tree"};
const Tag Tag::tripod{"tripod"};
const Tag Tag::trousers{"trousers"};
const Tag Tag::truck{"truck"};
const Tag Tag::trumpet{"trumpet"};
const Tag Tag::turtle{"turtle"};
const Tag Tag::ultramarathon{"ultramarathon"};
const Tag Tag::umbrella{"umbrella"};
const Tag Tag::uniform{"uniform"};
const Tag Tag::unusable{"unusable"};
const Tag Tag::urbanArea{"urban_area"};
const Tag Tag::van{"van"};
const Tag Tag::vase{"vase"};
const Tag Tag::vegetable{"vegetable"};
const Tag Tag::vehicle{"vehicle"};
const Tag Tag::vintageCar{"vintage_car"};
const Tag Tag::violenceProtest{"violence_protest"};
const Tag Tag::violin{"violin"};
const Tag Tag::volleyballBall{"volleyball_ball"};
const Tag Tag::volleyballSport{"volleyball_sport"};
const Tag Tag::walking{"walking"};
const Tag Tag::walkway{"walkway"};
const Tag Tag::wallClock{"wall_clock"};
const Tag Tag::wasteContainer{"waste_container"};
const Tag Tag::watch{"watch"};
const Tag Tag::water{"water"};
const Tag Tag::waterSkiing{"water_skiing"};
const Tag Tag::watercraft{"watercraft"};
const Tag Tag::waterfall{"waterfall"};
// The suffix is part of the id here as well. The table has no plain wave, so the string must be
// kept whole even though "noun" reads like a note about the word.
const Tag Tag::waveNoun{"wave_noun"};
const Tag Tag::weapon{"weapon"};
const Tag Tag::wedding{"wedding"};
const Tag Tag::weddingCake{"wedding_cake"};
const Tag Tag::weddingDress{"wedding_dress"};
const Tag Tag::wheelchair{"wheelchair"};
const Tag Tag::whiteboard{"whiteboard"};
const Tag Tag::wilderness{"wilderness"};
const Tag Tag::wildlife{"wildlife"};
const Tag Tag::windmill{"windmill"};
const Tag Tag::window{"window"};
const Tag Tag::wine{"wine"};
const Tag Tag::wineBottle{"wine_bottle"};
const Tag Tag::wineGlass{"wine_glass"};
const Tag Tag::woman{"woman"};
// The 611th and last definition. Two constants given the same string would still compile, and the
// list would then hold that id twice, so look for an existing entry before adding one.
const Tag Tag::zoo{"zoo"};

// Returns the known tags as one shared list, in the order of the definitions above. That is also
// the order in which a std::map with string keys, such as TagSpec::Confidences, walks its ids, so
// the two can be stepped through side by side. The list is fixed when the program is built: tags
// read by from_json are not added to it, and a tag missing from it can still exist.
const std::vector<Tag> &Tag::vocabulary() {
  // Built on the first call and kept for later ones; since C++11 the language makes this
  // initialization happen once even when several threads arrive together. The elements are copies
  // of the constants, so compare tags by value and not by address. Because the copies are taken at
  // the first call, that call belongs after the constants have been initialized. Initializers of
  // globals in other source files have no guaranteed order relative to them, so they are the wrong
  // place to call from.
  static const std::vector<Tag> all{
      Tag::academicDress,
      Tag::accidentDisaster,
      Tag::accidental,
      Tag::accordion,
      Tag::acousticElectricGuitar,
      Tag::actionFigure,
      Tag::adolescent,
      Tag::aerialPhotography,
      Tag::airTravel,
      Tag::aircraft,
      Tag::airliner,
      Tag::airplane,
      Tag::alcoholicBeverage,
      Tag::americanFootball,
      Tag::americanShorthair,
      Tag::animal,
      Tag::antelope,
      Tag::antiqueCar,
      Tag::apartment,
      Tag::apple,
      Tag::aquarium,
      Tag::architecture,
      Tag::army,
      Tag::art,
      Tag::audience,
      Tag::audioEquipment,
      Tag::australianShepherd,
      Tag::aviation,
      Tag::baby,
      Tag::backpack,
      Tag::badFraming,
      Tag::badLighting,
      Tag::bag,
      Tag::bakedGoods,
      Tag::balcony,
      Tag::ballObject,
      Tag::balloon,
      Tag::banana,
      Tag::banner,
      Tag::baseballBat,
      Tag::baseballGlove,
      Tag::baseballSport,
      Tag::basket,
      Tag::basketballSport,
      Tag::bathroom,
      Tag::bathtub,
      Tag::beach,
      Tag::bear,
      Tag::beard,
      Tag::bed,
      Tag::bee,
      Tag::beer,
      Tag::beetle,
      Tag::belt,
      Tag::bench,
      Tag::berry,
      Tag::bicycle,
      Tag::bicycleHelmet,
      Tag::billboard,
      Tag::bird,
      Tag::birthday,
      Tag::birthdayCake,
      Tag::blackAndWhite,
      Tag::blackCat,
      Tag::blazer,
      Tag::bloodInjury,
      Tag::blossom,
      Tag::blouse,
      Tag::blurry,
      Tag::boat,
      Tag::bokeh,
      Tag::book,
      Tag::bookcase,
      Tag::boot,
      Tag::borderCollie,
      Tag::bottle,
      Tag::bouquet,
      Tag::bowl,
      Tag::bowling,
      Tag::boxer,
      Tag::boxingRing,
      Tag::boy,
      Tag::bracelet,
      Tag::brassiere,
      Tag::bread,
      Tag::brick,
      Tag::bride,
      Tag::bridgeStructure,
      Tag::bronzeSculpture,
      Tag::building,
      Tag::bull,
      Tag::bulldog,
      Tag::burmese,
      Tag::bus,
      Tag::bust,
      Tag::butterfly,
      Tag::cake,
      Tag::camera,
      Tag::canal,
      Tag::candid,
      Tag::candle,
      Tag::candy,
      Tag::cannon,
      Tag::canoe,
      Tag::cap,
      Tag::car,
      Tag::carSeat,
      Tag::carpet,
      Tag::carrot,
      Tag::cartoon,
      Tag::castle,
      Tag::cat,
      Tag::cattle,
      Tag::cave,
      Tag::cello,
      Tag::cemetery,
      Tag::chair,
      Tag::chandelier,
      Tag::chartOrSlide,
      Tag::chess,
      Tag::chestOfDrawers,
      Tag::chicken,
      Tag::child,
      Tag::childArt,
      Tag::chocolate,
      Tag::christmas,
      Tag::christmasTree,
      Tag::church,
      Tag::city,
      Tag::cityscape,
      Tag::classicCar,
      Tag::clock,
      Tag::clothing,
      Tag::cloud,
      Tag::coast,
      Tag::coat,
      Tag::cocktail,
      Tag::coffeeCup,
      Tag::coffeeDrink,
      Tag::coffeeTable,
      Tag::coin,
      Tag::commonSunflower,
      Tag::computer,
      Tag::computerKeyboard,
      Tag::computerMonitor,
      Tag::computerMouse,
      Tag::concert,
      Tag::convenienceStore,
      Tag::cookie,
      Tag::cosmetics,
      Tag::costume,
      Tag::couch,
      Tag::cowboyHat,
      Tag::crab,
      Tag::craneMachine,
      Tag::creamDrink,
      Tag::cross,
      Tag::crossCountryRunning,
      Tag::crowd,
      Tag::crown,
      Tag::cumulus,
      Tag::cup,
      Tag::cupboard,
      Tag::cupcake,
      Tag::curtain,
      Tag::cycleSport,
      Tag::dance,
      Tag::deer,
      Tag::denim,
      Tag::desk,
      Tag::dessert,
      Tag::dinosaur,
      Tag::displayDevice,
      Tag::distilledBeverage,
      Tag::document,
      Tag::dog,
      Tag::doll,
      Tag::dolphin,
      Tag::door,
      Tag::dragonfly,
      Tag::drawing,
      Tag::dress,
      Tag::dressShirt,
      Tag::drink,
      Tag::drum,
      Tag::duck,
      Tag::eagle,
      Tag::earring,
      Tag::egg,
      Tag::elephant,
      Tag::engine,
      Tag::englishCockerSpaniel,
      Tag::everyoneLooking,
      Tag::everyoneSmiling,
      Tag::eyesClosed,
      Tag::falcon,
      Tag::fastFood,
      Tag::fedora,
      Tag::fence,
      Tag::fictionalCharacter,
      Tag::field,
      Tag::figurine,
      Tag::fire,
      Tag::fireHydrant,
      Tag::firefighter,
      Tag::fireplace,
      Tag::fireworks,
      Tag::fish,
      Tag::fixedWingAircraft,
      Tag::flag,
      Tag::flower,
      Tag::flowerpot,
      Tag::fog,
      Tag::food,
      Tag::football,
      Tag::footballHelmet,
      Tag::footwear,
      Tag::forest,
      Tag::forgettable,
      Tag::fork,
      Tag::fountain,
      Tag::frenchFries,
      Tag::friedFood,
      Tag::frog,
      Tag::fruit,
      Tag::funeral,
      Tag::furniture,
      Tag::gardenRoses,
      Tag::gate,
      Tag::giraffe,
      Tag::girl,
      Tag::glass,
      Tag::glasses,
      Tag::glove,
      Tag::goat,
      Tag::goggles,
      Tag::goldenRetriever,
      Tag::golf,
      Tag::goose,
      Tag::gown,
      Tag::graduation,
      Tag::graffiti,
      Tag::grape,
      Tag::grass,
      Tag::grassland,
      Tag::grave,
      Tag::grilling,
      Tag::groupShot,
      Tag::guitar,
      Tag::guitarist,
      Tag::gun,
      Tag::halloween,
      Tag::hamburger,
      Tag::handbag,
      Tag::handwriting,
      Tag::happy,
      Tag::harborSeal,
      Tag::hat,
      Tag::headphones,
      Tag::helicopter,
      Tag::helmet,
      Tag::highHeels,
      Tag::hiking,
      Tag::hill,
      Tag::himalayan,
      Tag::hockey,
      Tag::homeAppliance,
      Tag::hoodie,
      Tag::horizon,
      Tag::horse,
      Tag::horseRacing,
      Tag::hotAirBalloon,
      Tag::house,
      Tag::houseplant,
      Tag::humanFace,
      Tag::hut,
      Tag::iceCream,
      Tag::iceSkating,
      Tag::icing,
      Tag::idCard,
      Tag::identityDocument,
      Tag::illustration,
      Tag::illustrationOrArt,
      Tag::insect,
      Tag::jacket,
      Tag::jeans,
      Tag::jersey,
      Tag::jetAircraft,
      Tag::jewellery,
      Tag::juice,
      Tag::jungle,
      Tag::keeper,
      Tag::kiss,
      Tag::kitchen,
      Tag::kitchenAppliance,
      Tag::kitchenDiningRoomTable,
      Tag::knife,
      Tag::labradorRetriever,
      Tag::ladder,
      Tag::lake,
      Tag::lamp,
      Tag::landmark,
      Tag::landscape,
      Tag::lantern,
      Tag::laptop,
      Tag::lavenderPlant,
      Tag::lawn,
      Tag::leaf,
      Tag::leafVegetable,
      Tag::lego,
      Tag::lemonPlant,
      Tag::letterMessage,
      Tag::lightAircraft,
      Tag::lighthouse,
      Tag::lightning,
      Tag::lily,
      Tag::lion,
      Tag::lipstick,
      Tag::lizard,
      Tag::lookingAtCamera,
      Tag::lookingAway,
      Tag::loudspeaker,
      Tag::lowContent,
      Tag::luggageAndBags,
      Tag::maineCoon,
      Tag::man,
      Tag::mannequin,
      Tag::manx,
      Tag::map,
      Tag::maple,
      Tag::marineMammal,
      Tag::mask,
      Tag::meal,
      Tag::meat,
      Tag::mechanicalFan,
      Tag::medicalHospital,
      Tag::medicalReference,
      Tag::memeOrGraphic,
      Tag::menu,
      Tag::metropolis,
      Tag::metropolitanArea,
      Tag::microphone,
      Tag::military,
      Tag::militaryAircraft,
      Tag::militaryCamouflage,
      Tag::militaryUniform,
      Tag::mirror,
      Tag::mobilePhone,
      Tag::monkey,
      Tag::monument,
      Tag::moon,
      Tag::mothsAndButterflies,
      Tag::motorcycle,
      Tag::motorsport,
      Tag::mountain,
      Tag::mountainRange,
      Tag::moustache,
      Tag::muffin,
      Tag::mug,
      Tag::mushroom,
      Tag::music,
      Tag::musicalEnsemble,
      Tag::musicalKeyboard,
      Tag::musician,
      Tag::narrowBodyAircraft,
      Tag::necklace,
      Tag::neighbourhood,
      Tag::newspaper,
      Tag::norwegianForestCat,
      Tag::nsfwExplicit,
      Tag::nsfwSuggestive,
      Tag::ocean,
      Tag::officeBuilding,
      Tag::orangeFruit,
      Tag::other,
      Tag::outerwear,
      Tag::overheadPowerLine,
      Tag::owl,
      Tag::painting,
      Tag::palmTree,
      Tag::parachute,
      Tag::parrot,
      Tag::pasta,
      Tag::pastry,
      Tag::peakMoment,
      Tag::pedestrian,
      Tag::pen,
      Tag::penguin,
      Tag::people,
      Tag::performingArts,
      Tag::persian,
      Tag::person,
      Tag::personalComputer,
      Tag::personalFlotationDevice,
      Tag::pet,
      Tag::photo,
      Tag::photoOfScreen,
      Tag::piano,
      Tag::pictureFrame,
      Tag::pig,
      Tag::pizza,
      Tag::plant,
      Tag::plate,
      Tag::playground,
      Tag::podium,
      Tag::pond,
      Tag::poodle,
      Tag::porch,
      Tag::portrait,
      Tag::poster,
      Tag::printedCircuitBoard,
      Tag::projectionScreen,
      Tag::publicTransport,
      Tag::pug,
      Tag::pumpkin,
      Tag::rabbit,
      Tag::raceCar,
      Tag::racing,
      Tag::racingBicycle,
      Tag::racket,
      Tag::railroadCar,
      Tag::railway,
      Tag::rainbow,
      Tag::rat,
      Tag::receipt,
      Tag::reef,
      Tag::reference,
      Tag::referencePhoto,
      Tag::refrigerator,
      Tag::repairReference,
      Tag::reptile,
      Tag::residentialArea,
      Tag::rifle,
      Tag::river,
      Tag::road,
      Tag::rock,
      Tag::rose,
      Tag::rotated,
      Tag::rottweiler,
      Tag::ruins,
      Tag::running,
      Tag::sailboat,
      Tag::salad,
      Tag::sand,
      Tag::sandal,
      Tag::sandwich,
      Tag::saxophone,
      Tag::scarf,
      Tag::scooter,
      Tag::screenshot,
      Tag::sculpture,
      Tag::sea,
      Tag::seaLion,
      Tag::seafood,
      Tag::selfie,
      Tag::seniorCitizen,
      Tag::sensitive,
      Tag::sharp,
      Tag::shed,
      Tag::sheep,
      Tag::shellfish,
      Tag::shihTzu,
      Tag::ship,
      Tag::shirt,
      Tag::shoe,
      Tag::shoppingReference,
      Tag::shore,
      Tag::shorts,
      Tag::shower,
      Tag::shrubPlant,
      Tag::siamese,
      Tag::sidewalk,
      Tag::singleLensReflexCamera,
      Tag::sink,
      Tag::skateboard,
      Tag::sketch,
      Tag::ski,
      Tag::skiing,
      Tag::skirt,
      Tag::skull,
      Tag::sky,
      Tag::skyline,
      Tag::skyscraper,
      Tag::smartphone,
      Tag::smile,
      Tag::smiling,
      Tag::snack,
      Tag::snake,
      Tag::sneakers,
      Tag::snow,
      Tag::snowboarding,
      Tag::soccer,
      Tag::sock,
      Tag::sofaBed,
      Tag::softDrink,
      Tag::soil,
      Tag::soldier,
      Tag::sparrow,
      Tag::speech,
      Tag::spider,
      Tag::spoon,
      Tag::sports,
      Tag::sportsCar,
      Tag::sportsUniform,
      Tag::sportsVenue,
      Tag::squashPlant,
      Tag::squirrel,
      Tag::stadium,
      Tag::stage,
      Tag::stainedGlass,
      Tag::stairs,
      Tag::statue,
      Tag::steeringWheel,
      Tag::stoneCarving,
      Tag::stool,
      Tag::strawberry,
      Tag::street,
      Tag::streetLight,
      Tag::studioCouch,
      Tag::stuffedToy,
      Tag::suit,
      Tag::sun,
      Tag::sunHat,
      Tag::sunglasses,
      Tag::sunset,
      Tag::supercar,
      Tag::superhero,
      Tag::surfboard,
      Tag::surfing,
      Tag::surprised,
      Tag::sushi,
      Tag::swan,
      Tag::sweater,
      Tag::swimming,
      Tag::swimmingPool,
      Tag::swimwear,
      Tag::tShirt,
      Tag::table,
      Tag::tabletComputer,
      Tag::tank,
      Tag::taxi,
      Tag::tea,
      Tag::technicalFlaw,
      Tag::teddyBear,
      Tag::telephone,
      Tag::television,
      Tag::temple,
      Tag::tennis,
      Tag::tent,
      Tag::testOrDuplicateShot,
      Tag::tie,
      Tag::tiger,
      Tag::toddler,
      Tag::toilet,
      Tag::tomato,
      Tag::tortoise,
      Tag::tower,
      Tag::towerBlock,
      Tag::town,
      Tag::toy,
      Tag::trackAndFieldAthletics,
      Tag::tractor,
      Tag::trafficLight,
      Tag::trafficSign,
      Tag::train,
      Tag::tray,
      Tag::tree,
      Tag::tripod,
      Tag::trousers,
      Tag::truck,
      Tag::trumpet,
      Tag::turtle,
      Tag::ultramarathon,
      Tag::umbrella,
      Tag::uniform,
      Tag::unusable,
      Tag::urbanArea,
      Tag::van,
      Tag::vase,
      Tag::vegetable,
      Tag::vehicle,
      Tag::vintageCar,
      Tag::violenceProtest,
      Tag::violin,
      Tag::volleyballBall,
      Tag::volleyballSport,
      Tag::walking,
      Tag::walkway,
      Tag::wallClock,
      Tag::wasteContainer,
      Tag::watch,
      Tag::water,
      Tag::waterSkiing,
      Tag::watercraft,
      Tag::waterfall,
      Tag::waveNoun,
      Tag::weapon,
      Tag::wedding,
      Tag::weddingCake,
      Tag::weddingDress,
      Tag::wheelchair,
      Tag::whiteboard,
      Tag::wilderness,
      Tag::wildlife,
      Tag::windmill,
      Tag::window,
      Tag::wine,
      Tag::wineBottle,
      Tag::wineGlass,
      Tag::woman,
      Tag::zoo,
  };
  // Returning a reference is valid because the list has static storage and outlives the call.
  // Callers share this one vector and cannot change it through the const reference; a caller that
  // wants another order or a subset has to make its own copy.
  return all;
}

// Replaces whatever json held with the bare id, so Tag::tShirt becomes the string "t_shirt" and
// not an object with a field. nlohmann::json finds this function and from_json through the
// namespace of Tag, which is why both must stay in vkl::lumek. With them in place, a
// std::vector<Tag> is written as an array of id strings.
void to_json(nlohmann::json &json, const Tag &tag) { json = tag.rawValue; }

// The counterpart of to_json: it expects the id itself as the JSON value. There is no lookup in
// vocabulary() here, so code that accepts only known tags has to search that list after reading.
void from_json(const nlohmann::json &json, Tag &tag) {
  // The string is read in full before the assignment, so if stringValue throws, the tag keeps the
  // value it had.
  tag = Tag(vkl::json::stringValue(json, "tag"));
}

} // namespace vkl::lumek
