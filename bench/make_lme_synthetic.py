#!/usr/bin/env python3
"""Writes a LongMemEval-format question file of a chosen size, for the scaling benchmarks.

    make_lme_synthetic.py SEED OUT [--questions N] [--sessions-per-haystack M] [--turns T]
                          [--distinct-sessions D]

The file has the public file's shape: a JSON array of N entries, each a question of one of the
six public question types with its haystack of M sessions of T turns ("role", "content", and
"has_answer" on the turns that hold the evidence), the session ids, their dates in the public
"2023/05/20 (Sat) 02:21" form, and the ids of the answer sessions. Across the file there are
exactly D distinct sessions: every question has answer sessions of its own, and the filler
sessions are spread so that each occurs at least once while the haystacks share the rest, as the
public haystacks do. A session has the same turns wherever it occurs, and the haystack lists its
sessions in date order.

Every question can be answered from its answer sessions by word overlap: the evidence turn
repeats the distinctive words of the question (a name, a place, an event). The output depends
on SEED and the counts alone. Python 3 standard library only.
"""

import argparse
import datetime
import json
import random
import sys

# The public file's mix of question types (out of 500).
QUESTION_TYPES = [
    ("single-session-user", 70),
    ("single-session-assistant", 56),
    ("single-session-preference", 30),
    ("multi-session", 133),
    ("knowledge-update", 78),
    ("temporal-reasoning", 133),
]

FIRST_DAY = datetime.date(2022, 1, 1)
DATE_SPAN_DAYS = 730

# ---- vocabulary of the evidence -----------------------------------------------------------------

NAMES = ["Maya", "Daniel", "Priya", "Tomasz", "Aisha", "Lucas", "Ingrid", "Kenji", "Sofia",
         "Mateo", "Chloe", "Rahul", "Fatima", "Oliver", "Hana", "Gabriel", "Nadia", "Elliot",
         "Yara", "Samuel", "Leila", "Marcus", "Zoe", "Arjun", "Clara", "Diego", "Amara", "Felix"]
CITIES = ["Lisbon", "Seattle", "Denver", "Kyoto", "Toronto", "Edinburgh", "Melbourne", "Austin",
          "Valencia", "Montreal", "Krakow", "Portland", "Dublin", "Nairobi", "Oslo", "Boston",
          "Porto", "Vancouver", "Prague", "Santiago", "Tallinn", "Bologna", "Asheville", "Leeds"]
PET_KINDS = ["beagle puppy", "tabby kitten", "rescue greyhound", "corgi", "parrot",
             "border collie", "ginger cat", "rabbit", "bearded dragon", "golden retriever"]
PET_NAMES = ["Biscuit", "Pepper", "Miso", "Juniper", "Waffles", "Clover", "Mochi", "Pickles",
             "Ziggy", "Olive", "Nacho", "Hazel", "Turbo", "Pumpkin", "Rosie", "Bandit"]
TRANSPORT = ["train", "bus", "bike", "ferry", "tram", "car"]
COLORS = ["midnight blue", "forest green", "pearl white", "cherry red", "graphite grey",
          "sunset orange", "silver"]
CARS = ["Subaru Outback", "Honda Civic", "Toyota RAV4", "Mazda CX-5", "Volkswagen Golf",
        "Kia Niro", "Ford Focus", "Hyundai Ioniq"]
LANGUAGES = ["Portuguese", "Japanese", "Italian", "Korean", "German", "Spanish", "Mandarin",
             "Dutch", "Polish", "Greek"]
JOBS = ["data analyst", "product designer", "nurse practitioner", "civil engineer",
        "high school teacher", "backend developer", "marketing manager", "pharmacist"]
COMPANIES = ["Northwind Labs", "Bluefin Health", "Cedar Analytics", "Orbital Foods",
             "Quillstone Media", "Harbor Robotics", "Lumen Energy", "Pinecrest Bank"]
RELATIVES = ["sister", "brother", "aunt", "uncle", "grandmother", "cousin", "mother", "father"]
GIFTS = ["vintage record player", "leather journal", "espresso machine", "pair of hiking boots",
         "signed photograph", "watercolour set", "smartwatch", "cast iron skillet"]
ROOMS = ["spare bedroom", "garage", "study", "attic", "living room", "basement"]
COLLECTIONS = [("vinyl record", "vinyl"), ("board game", "board game"), ("houseplant", "plant"),
               ("fountain pen", "pen"), ("vintage camera", "camera"), ("sneaker", "sneaker"),
               ("comic book", "comic"), ("teapot", "teapot")]
DISHES = ["ramen", "pizza", "tacos", "pho", "dumpling", "curry", "sushi", "falafel"]
RESTAURANTS = ["Golden Lantern", "Casa Verde", "Little Fig", "Blue Door Kitchen", "Saffron House",
               "The Copper Pot", "Noodle Theory", "Olive and Ash"]
LANDMARKS = ["train station", "old harbour", "public library", "city park", "university campus",
             "farmers market"]
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]
GENRES = [("mystery", "novels"), ("science fiction", "novels"), ("history", "podcasts"),
          ("jazz", "albums"), ("documentary", "films"), ("fantasy", "series"),
          ("true crime", "podcasts"), ("indie", "video games")]
TITLES = ["The Quiet Orbit", "Salt and Lanterns", "A House of Tides", "Northern Static",
          "The Glass Cartographer", "Ember Season", "Paper Moons", "The Long Harvest",
          "Signals from Vega", "Midnight at the Archive", "The Copper Garden", "Low Tide Blues",
          "River of Clocks", "The Last Lighthouse", "Velvet Circuit", "Winter Ledger"]
ITINERARY_PLACES = ["the botanical garden", "the old town walking tour", "the modern art museum",
                    "a sunset boat ride", "the central food market", "the castle ruins",
                    "a cooking class", "the hilltop viewpoint", "the science centre"]
BAKES = ["banana bread", "focaccia", "lemon drizzle cake", "sourdough loaf", "apple crumble",
         "carrot cake", "cinnamon rolls"]
INGREDIENTS = ["tofu", "chickpeas", "mushrooms", "aubergine", "halloumi", "lentils", "spinach",
               "sweet potato"]
DIETS = ["vegetarian", "vegan", "pescatarian", "gluten-free", "dairy-free"]
CUISINES = ["Thai", "Mexican", "Indian", "Italian", "Japanese", "Ethiopian", "Lebanese",
            "Korean"]
HOTEL_FEATURES = ["the old town", "the beach", "the main train station", "the river",
                  "the museum district"]
ACTIVITIES = [("rock climbing", "La Sportiva"), ("trail running", "Salomon"),
              ("road cycling", "Shimano"), ("photography", "Fujifilm"), ("camping", "MSR"),
              ("skiing", "Atomic"), ("swimming", "Speedo")]
RACES = ["5k run", "10k run", "half marathon", "100 metre freestyle", "parkrun", "marathon"]
BOOKS = ["Middlemarch", "The Overstory", "Piranesi", "Project Hail Mary", "Circe",
         "The Remains of the Day", "Pachinko", "Klara and the Sun", "Dune", "Beloved"]
SPENDING = [("groceries", ["fresh vegetables", "bulk rice", "coffee beans", "olive oil"]),
            ("home repairs", ["a new faucet", "paint", "roof tiles", "a door lock"]),
            ("concert tickets", ["a jazz night", "a symphony", "a rock festival", "an opera"]),
            ("car maintenance", ["new tyres", "an oil change", "brake pads", "a battery"])]
EVENTS = [("had my dentist appointment", "my dentist appointment"),
          ("attended my cousin's graduation ceremony", "my cousin's graduation ceremony"),
          ("went to the Arctic Monkeys concert", "the Arctic Monkeys concert"),
          ("started my pottery class at the community centre", "my first pottery class"),
          ("got my car serviced at the garage", "my car service at the garage"),
          ("moved into my new apartment", "moving into my new apartment"),
          ("ran my first trail race", "my first trail race"),
          ("adopted a cat from the shelter", "adopting a cat from the shelter"),
          ("finished the online data science course", "finishing the data science course"),
          ("visited my grandparents in the countryside", "visiting my grandparents"),
          ("had the job interview at the design studio", "the job interview at the design studio"),
          ("planted the vegetable garden", "planting the vegetable garden")]
ORDINALS = ["first", "second", "third"]

# ---- vocabulary of the filler conversations -----------------------------------------------------

TOPICS = {
    "cooking": (["knife skills", "meal prep", "a cast iron pan", "spice blends", "stock",
                 "braising", "leftovers", "a weeknight menu"],
                ["prepping ingredients the night before", "tasting as you go",
                 "seasoning in layers"]),
    "travel": (["a long layover", "travel insurance", "packing cubes", "jet lag",
                "a rail pass", "carry-on luggage", "currency exchange", "a hostel booking"],
               ["booking early", "packing light", "keeping copies of documents"]),
    "programming": (["unit tests", "a REST API", "database indexes", "code review",
                     "memory leaks", "a CI pipeline", "type hints", "a refactor"],
                    ["writing small functions", "profiling before optimising",
                     "reading the error message carefully"]),
    "fitness": (["progressive overload", "rest days", "a warm-up routine", "protein intake",
                 "interval training", "mobility work", "a training log", "deadlifts"],
                ["increasing weight slowly", "sleeping enough", "tracking your sessions"]),
    "gardening": (["compost", "raised beds", "aphids", "tomato seedlings", "mulch",
                   "drip irrigation", "soil pH", "companion planting"],
                  ["watering early in the morning", "rotating crops", "testing the soil"]),
    "personal finance": (["an emergency fund", "index funds", "a monthly budget",
                          "credit card interest", "a pension plan", "rent increases",
                          "savings goals", "subscription costs"],
                         ["automating transfers", "reviewing statements monthly",
                          "paying off high interest first"]),
    "photography": (["aperture", "shutter speed", "golden hour", "a prime lens", "ISO noise",
                     "composition", "RAW files", "a tripod"],
                    ["shooting in manual mode", "bracketing exposures",
                     "editing with a light touch"]),
    "home repair": (["a leaking tap", "drywall patches", "grout", "a squeaky door",
                     "radiator bleeding", "caulking", "a circuit breaker", "wall anchors"],
                    ["turning off the water first", "measuring twice",
                     "using the right screws"]),
    "music": (["chord progressions", "ear training", "a metronome", "scales",
               "sight reading", "finger picking", "music theory", "practice routines"],
              ["practising slowly", "recording yourself", "learning songs you love"]),
    "parenting": (["bedtime routines", "screen time", "picky eating", "toddler tantrums",
                   "homework habits", "pocket money", "sibling rivalry", "school mornings"],
                  ["staying consistent", "offering two choices", "praising effort"]),
    "career": (["a performance review", "salary negotiation", "a cover letter",
                "networking events", "a portfolio", "remote work", "a career change",
                "mentorship"],
               ["preparing concrete examples", "asking for feedback early",
                "setting clear goals"]),
    "astronomy": (["the Andromeda galaxy", "light pollution", "a refracting telescope",
                   "meteor showers", "star charts", "the rings of Saturn", "lunar phases",
                   "dark sky parks"],
                  ["letting your eyes adapt", "checking the weather forecast",
                   "starting with binoculars"]),
    "history": (["the Roman aqueducts", "the printing press", "the Silk Road",
                 "medieval guilds", "the Industrial Revolution", "ancient trade routes",
                 "the Hanseatic League", "primary sources"],
                ["reading primary sources", "comparing several accounts",
                 "placing events on a timeline"]),
    "coffee": (["pour-over brewing", "grind size", "espresso extraction", "a burr grinder",
                "water temperature", "cold brew", "single origin beans", "milk frothing"],
               ["weighing the beans", "adjusting one variable at a time",
                "using fresh water"]),
    "hiking": (["trail maps", "blisters", "a day pack", "water filters", "elevation gain",
                "rain gear", "trekking poles", "trail etiquette"],
               ["starting early", "checking the route beforehand", "breaking in boots"]),
    "productivity": (["a to-do list", "time blocking", "email overload", "deep work",
                      "meeting notes", "procrastination", "a weekly review",
                      "notifications"],
                     ["batching small tasks", "planning the day the night before",
                      "turning off notifications"]),
    "interior design": (["a colour palette", "small living rooms", "lighting layers",
                         "rugs", "open shelving", "wall art", "a reading nook",
                         "storage baskets"],
                        ["choosing a focal point", "mixing textures",
                         "testing paint samples"]),
    "board games": (["worker placement games", "cooperative games", "rule books",
                     "a game night", "deck building", "two-player games", "party games",
                     "game storage"],
                    ["teaching the rules with a practice round", "picking short games first",
                     "rotating who chooses"]),
    "smartphones": (["battery life", "cloud backups", "app permissions", "storage space",
                     "a cracked screen", "software updates", "two-factor authentication",
                     "a phone plan"],
                    ["restarting the phone", "clearing old photos",
                     "updating the software"]),
    "writing": (["a first draft", "dialogue", "character arcs", "writer's block",
                 "an outline", "editing passes", "point of view", "a short story"],
                ["writing every day", "reading the draft aloud", "cutting what you can"]),
}

USER_OPENERS = [
    "Can you explain how {a} works when {b} is involved?",
    "I've been struggling with {a} lately. Do you have any tips?",
    "What's the difference between {a} and {b}?",
    "How do I get better at {a} without spending too much time on {b}?",
    "Is it a good idea to combine {a} with {b}?",
    "My friend says {a} is overrated compared to {b}. What do you think?",
    "Could you give me a short checklist for {a}?",
    "I'm new to {topic}. Where should I start with {a}?",
    "Why does {a} matter so much for {b}?",
    "What are common mistakes people make with {a}?",
]
USER_FOLLOW_UPS = [
    "Thanks, that helps. What about {a}?",
    "Interesting. How does that change if {a} is not an option?",
    "Got it. Should I worry about {a} as well?",
    "That makes sense. How long before I notice a difference with {a}?",
    "Could you say a bit more about {gerund}?",
    "Okay. And what if {a} and {b} pull in different directions?",
    "Is there anything I should avoid when it comes to {a}?",
    "Good point. Any simple way to keep track of {a}?",
]
ASSISTANT_REPLIES = [
    "Good question. {A} mostly depends on {b}, so start by {gerund} and adjust as you go.",
    "There are a few things to keep in mind: {a}, {b} and {c}. Focus on one at a time.",
    "In short, {a} is about the basics, while {b} is more about {gerund}.",
    "Many people find that {gerund} helps with {a}. Give it two or three weeks before judging.",
    "I'd recommend keeping notes on {a} so you can see how {b} changes over time.",
    "It depends on your goals. If {a} matters most, prioritise {b}; otherwise {gerund} is a "
    "safe default.",
    "A common mistake is to ignore {a} until it becomes a problem. {Gerund} early saves a lot "
    "of trouble with {b}.",
    "You don't need expensive tools for {a}. {Gerund} and a little patience go a long way.",
    "Think of {a} and {b} as two sides of the same habit: small, regular steps beat big "
    "occasional efforts.",
]
FILLER_IDS = ["sharegpt", "ultrachat"]


def capitalised(text):
    return text[:1].upper() + text[1:]


def format_date(day, minutes):
    return "{:04d}/{:02d}/{:02d} ({}) {:02d}:{:02d}".format(
        day.year, day.month, day.day, day.strftime("%a"), minutes // 60, minutes % 60)


class Session:
    """One conversation: its id, its day and minute, and its turns."""

    def __init__(self, session_id, day, minutes, turns):
        self.session_id = session_id
        self.day = day
        self.minutes = minutes
        self.turns = turns

    def date_text(self):
        return format_date(self.day, self.minutes)


def filler_turns(rng, count):
    """`count` turns of a conversation on one topic, the user first."""
    topic = rng.choice(sorted(TOPICS))
    nouns, gerunds = TOPICS[topic]
    turns = []
    for i in range(count):
        a, b, c = rng.sample(nouns, 3)
        gerund = rng.choice(gerunds)
        values = {"a": a, "b": b, "c": c, "A": capitalised(a), "topic": topic,
                  "gerund": gerund, "Gerund": capitalised(gerund)}
        if i % 2 == 0:
            template = rng.choice(USER_OPENERS if i == 0 else USER_FOLLOW_UPS)
            turns.append({"role": "user", "content": template.format(**values)})
        else:
            text = rng.choice(ASSISTANT_REPLIES).format(**values)
            if rng.random() < 0.5:
                more = rng.choice(ASSISTANT_REPLIES).format(**values)
                text = text + " " + more
            turns.append({"role": "assistant", "content": text})
    return turns


def session_with_evidence(rng, count, evidence, by_assistant=False, reply=None):
    """A conversation of `count` turns whose turn with the evidence is marked "has_answer".

    The evidence is a user turn (or, with `by_assistant`, an assistant turn answering the user
    turn `reply`) placed at a random position among the filler turns.
    """
    turns = filler_turns(rng, count)
    if by_assistant:
        slot = rng.randrange(0, count - 1, 2)
        turns[slot] = {"role": "user", "content": reply}
        turns[slot + 1] = {"role": "assistant", "content": evidence, "has_answer": True}
        return turns
    slot = rng.randrange(0, count, 2)
    turns[slot] = {"role": "user", "content": evidence, "has_answer": True}
    return turns


# ---- the questions: each returns (question, answer, [evidence sessions as (turn maker, day)]) --
# A turn maker takes the turn count and gives the turns. Days are offsets within the haystack's
# span; the caller dates the sessions.


def single_session_user(rng):
    kind = rng.randrange(8)
    if kind == 0:
        pet, name = rng.choice(PET_KINDS), rng.choice(PET_NAMES)
        evidence = "By the way, I adopted a {} last week and named it {}.".format(pet, name)
        question = "What did I name the {} I adopted?".format(pet)
        answer = name
    elif kind == 1:
        minutes, transport = rng.choice([20, 25, 35, 40, 45, 50, 55, 70]), rng.choice(TRANSPORT)
        evidence = ("My commute to the office takes {} minutes each way by {}, so I listen to a "
                    "lot of podcasts.").format(minutes, transport)
        question = "How long does my commute to the office take by {}?".format(transport)
        answer = "{} minutes each way".format(minutes)
    elif kind == 2:
        color, car = rng.choice(COLORS), rng.choice(CARS)
        evidence = "I finally bought a {} {} after months of saving up for it.".format(color, car)
        question = "What color is the {} I bought after saving up?".format(car)
        answer = color
    elif kind == 3:
        relative, name, city = rng.choice(RELATIVES), rng.choice(NAMES), rng.choice(CITIES)
        month = rng.choice(MONTHS)
        evidence = "My {} {} is getting married in {} next {}, and I'm giving a speech.".format(
            relative, name, city, month)
        question = "Where is my {} {} getting married?".format(relative, name)
        answer = city
    elif kind == 4:
        language, name = rng.choice(LANGUAGES), rng.choice(NAMES)
        evidence = "I've been learning {} on weekends with a tutor called {}.".format(
            language, name)
        question = "What is the name of my {} tutor?".format(language)
        answer = name
    elif kind == 5:
        item, _ = rng.choice(COLLECTIONS)
        room, count = rng.choice(ROOMS), rng.randrange(12, 90)
        evidence = "I keep my {} collection in the {}; there are {} of them by now.".format(
            item, room, count)
        question = "Where do I keep my {} collection?".format(item)
        answer = "In the {}".format(room)
    elif kind == 6:
        dish, place, landmark = rng.choice(DISHES), rng.choice(RESTAURANTS), rng.choice(LANDMARKS)
        evidence = "My favourite {} place in town is {}, right next to the {}.".format(
            dish, place, landmark)
        question = "Which {} place is my favourite in town?".format(dish)
        answer = place
    else:
        relative, gift = rng.choice(RELATIVES), rng.choice(GIFTS)
        evidence = "My {} gave me a {} for my birthday and I use it every day.".format(
            relative, gift)
        question = "What did my {} give me for my birthday?".format(relative)
        answer = "A {}".format(gift)
    return question, answer, [(lambda n, r, e=evidence: session_with_evidence(r, n, e), 0)]


def single_session_assistant(rng):
    kind = rng.randrange(3)
    if kind == 0:
        genre, media = rng.choice(GENRES)
        titles = rng.sample(TITLES, 3)
        ordinal = rng.randrange(3)
        reply = "Can you recommend some {} {} for my evenings?".format(genre, media)
        evidence = ("Sure! First, {}, a slow-burning favourite. Second, {}, which many "
                    "listeners love. Third, {}, if you want something lighter.").format(*titles)
        question = "What was the {} of the {} {} you recommended to me?".format(
            ORDINALS[ordinal], genre, media)
        answer = titles[ordinal]
    elif kind == 1:
        city = rng.choice(CITIES)
        places = rng.sample(ITINERARY_PLACES, 3)
        day = rng.randrange(3)
        reply = "Could you plan a three-day itinerary for my trip to {}?".format(city)
        evidence = ("Here is a plan for {}: on day one, visit {}; on day two, {}; and on day "
                    "three, {}.").format(city, *places)
        question = "What did you suggest for day {} of my {} itinerary?".format(
            ["one", "two", "three"][day], city)
        answer = places[day]
    else:
        bake = rng.choice(BAKES)
        temperature, minutes = rng.choice([160, 170, 180, 190, 200]), rng.choice([25, 35, 45, 55])
        reply = "Do you have a simple recipe for {}?".format(bake)
        evidence = ("For the {}, bake it at {} degrees Celsius for about {} minutes, until a "
                    "skewer comes out clean.").format(bake, temperature, minutes)
        question = "What oven temperature did you suggest for the {} recipe?".format(bake)
        answer = "{} degrees Celsius".format(temperature)
    return question, answer, [
        (lambda n, r, e=evidence, q=reply: session_with_evidence(r, n, e, True, q), 0)]


def single_session_preference(rng):
    kind = rng.randrange(3)
    if kind == 0:
        diet, cuisine, ingredient = rng.choice(DIETS), rng.choice(CUISINES), rng.choice(INGREDIENTS)
        evidence = ("I'm {} and I love {} food, especially dinner dishes with {}. What should I "
                    "stock in my pantry?").format(diet, cuisine, ingredient)
        question = "Can you suggest a {} dish I could cook for dinner?".format(cuisine)
        answer = "The user would prefer a {} {} dinner dish with {}.".format(
            diet, cuisine, ingredient)
    elif kind == 1:
        city, feature = rng.choice(CITIES), rng.choice(HOTEL_FEATURES)
        evidence = ("I'm planning a trip to {}. I prefer small boutique hotels within walking "
                    "distance of {}.").format(city, feature)
        question = "Can you recommend a hotel for my trip to {}?".format(city)
        answer = "The user would prefer a small boutique hotel near {} in {}.".format(
            feature, city)
    else:
        activity, brand = rng.choice(ACTIVITIES)
        evidence = ("For {} I only use {} gear; it has never let me down.").format(
            activity, brand)
        question = "Any suggestions for new {} gear?".format(activity)
        answer = "The user would prefer {} gear for {}.".format(brand, activity)
    return question, answer, [(lambda n, r, e=evidence: session_with_evidence(r, n, e), 0)]


def multi_session(rng):
    sessions = rng.choice([2, 2, 3])
    if rng.randrange(2) == 0:
        item, short = rng.choice(COLLECTIONS)
        evidence = ["I picked up another {} for my {} collection today: a lovely {} one.".format(
            item, short, rng.choice(["second-hand", "rare", "limited edition", "tiny", "huge"]))
            for _ in range(sessions)]
        question = "How many items did I add to my {} collection?".format(short)
        answer = sessions
    else:
        category, details = rng.choice(SPENDING)
        amounts = [rng.randrange(20, 400) for _ in range(sessions)]
        evidence = ["I spent ${} on {} this week, mostly on {}.".format(
            amount, category, rng.choice(details)) for amount in amounts]
        question = "How much money did I spend on {} in total?".format(category)
        answer = "${}".format(sum(amounts))
    days = sorted(rng.sample(range(0, 300), sessions))
    return question, answer, [
        (lambda n, r, e=e: session_with_evidence(r, n, e), day) for e, day in zip(evidence, days)]


def knowledge_update(rng):
    kind = rng.randrange(4)
    if kind == 0:
        race = rng.choice(RACES)
        old, new = sorted(rng.sample(range(18, 60), 2), reverse=True)
        first = "My personal best in the {} is {} minutes at the moment.".format(race, old)
        second = "I beat my personal best in the {}: it is now {} minutes!".format(race, new)
        question = "What is my current personal best in the {}?".format(race)
        answer = "{} minutes".format(new)
    elif kind == 1:
        old, new = rng.sample(CITIES, 2)
        first = "I live in {} in a small flat near the river.".format(old)
        second = "Big news: I just moved from {} and now I live in {}.".format(old, new)
        question = "Which city do I live in now?"
        answer = new
    elif kind == 2:
        old, new = rng.sample(BOOKS, 2)
        first = "I'm reading {} at the moment, slowly but surely.".format(old)
        second = "I finished {} and now I'm reading {}.".format(old, new)
        question = "Which book am I reading at the moment?"
        answer = new
    else:
        old = rng.randrange(20, 50)
        new = old + rng.randrange(3, 15)
        first = "My gym membership costs ${} a month, which is fine for now.".format(old)
        second = "The gym raised my membership fee, it now costs ${} a month.".format(new)
        question = "How much does my gym membership cost per month now?"
        answer = "${}".format(new)
    days = sorted(rng.sample(range(0, 300), 2))
    return question, answer, [
        (lambda n, r, e=first: session_with_evidence(r, n, e), days[0]),
        (lambda n, r, e=second: session_with_evidence(r, n, e), days[1])]


def temporal_reasoning(rng):
    (first, first_np), (second, second_np) = rng.sample(EVENTS, 2)
    days = sorted(rng.sample(range(0, 300), 2))
    question = "How many days passed between {} and {}?".format(first_np, second_np)
    answer = "{} days".format(days[1] - days[0])
    return question, answer, [
        (lambda n, r, e="I {} today, so I'm a bit tired.".format(first):
         session_with_evidence(r, n, e), days[0]),
        (lambda n, r, e="Guess what, I {} today!".format(second):
         session_with_evidence(r, n, e), days[1])]


MAKERS = {
    "single-session-user": single_session_user,
    "single-session-assistant": single_session_assistant,
    "single-session-preference": single_session_preference,
    "multi-session": multi_session,
    "knowledge-update": knowledge_update,
    "temporal-reasoning": temporal_reasoning,
}


def type_counts(questions):
    """The public mix of types scaled to `questions` (largest remainders)."""
    total = sum(weight for _, weight in QUESTION_TYPES)
    exact = [questions * weight / total for _, weight in QUESTION_TYPES]
    counts = [int(x) for x in exact]
    by_remainder = sorted(range(len(exact)), key=lambda i: (counts[i] - exact[i], i))
    for i in by_remainder[:questions - sum(counts)]:
        counts[i] += 1
    return counts


def generate(seed, questions, per_haystack, turns, distinct):
    rng = random.Random(seed)
    types = []
    for (name, _), count in zip(QUESTION_TYPES, type_counts(questions)):
        types.extend([name] * count)
    rng.shuffle(types)

    # The questions and their own answer sessions, each placed within the haystack's span.
    items = []
    answer_count = 0
    for question_type in types:
        question, answer, evidence = MAKERS[question_type](rng)
        items.append((question_type, question, answer, evidence))
        answer_count += len(evidence)
    if per_haystack < max((len(item[3]) for item in items), default=0):
        raise ValueError("--sessions-per-haystack must leave room for every answer session "
                         "(up to 3)")
    fillers = distinct - answer_count
    if fillers < 0:
        raise ValueError("--distinct-sessions must be at least the {} answer sessions".format(
            answer_count))
    capacity = [per_haystack - len(item[3]) for item in items]
    if fillers > sum(capacity):
        raise ValueError("--questions x --sessions-per-haystack must be at least "
                         "--distinct-sessions")
    if max(capacity, default=0) > fillers:
        raise ValueError("--distinct-sessions leaves too few sessions to fill a haystack "
                         "without repeating one")

    # New filler sessions per haystack, spread evenly; the remaining places are shared.
    quota = []
    remaining = fillers
    for i, room in enumerate(capacity):
        share = min(room, -(-remaining // (len(capacity) - i)))
        quota.append(share)
        remaining -= share
    for i, room in enumerate(capacity):
        extra = min(room - quota[i], remaining)
        quota[i] += extra
        remaining -= extra

    filler_sessions = []

    def filler(number):
        while len(filler_sessions) <= number:
            n = len(filler_sessions)
            session_rng = random.Random(seed * 1000003 + n)
            prefix = FILLER_IDS[n % 2]
            if prefix == "sharegpt":
                tag = "".join(session_rng.choice("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ"
                                                 "23456789") for _ in range(7))
                session_id = "sharegpt_{}_{}".format(tag, n)
            else:
                session_id = "ultrachat_{}".format(100000 + n)
            day = FIRST_DAY + datetime.timedelta(days=session_rng.randrange(DATE_SPAN_DAYS))
            minutes = session_rng.randrange(24 * 60)
            filler_sessions.append(
                Session(session_id, day, minutes, filler_turns(session_rng, turns)))
        return filler_sessions[number]

    entries = []
    next_filler = 0
    tags = set()
    for index, (question_type, question, answer, evidence) in enumerate(items):
        tag = "{:08x}".format(rng.getrandbits(32))
        while tag in tags:
            tag = "{:08x}".format(rng.getrandbits(32))
        tags.add(tag)
        question_id = "{}_{:04d}".format(tag, index)
        start = FIRST_DAY + datetime.timedelta(days=rng.randrange(DATE_SPAN_DAYS - 330))
        haystack = []
        answer_ids = []
        for number, (make_turns, offset) in enumerate(evidence, start=1):
            session_rng = random.Random("{}:{}:{}".format(seed, question_id, number))
            session = Session("answer_{}_{}".format(tag, number),
                              start + datetime.timedelta(days=offset),
                              session_rng.randrange(24 * 60), make_turns(turns, session_rng))
            haystack.append(session)
            answer_ids.append(session.session_id)
        own = set(range(next_filler, next_filler + quota[index]))
        next_filler += quota[index]
        shared = set()
        while len(shared) < capacity[index] - quota[index]:
            number = rng.randrange(fillers)
            if number not in own:
                shared.add(number)
        haystack.extend(filler(number) for number in sorted(own | shared))
        haystack.sort(key=lambda s: (s.day, s.minutes, s.session_id))
        last = haystack[-1].day if haystack else start
        question_day = last + datetime.timedelta(days=rng.randrange(1, 30))
        entries.append({
            "question_id": question_id,
            "question_type": question_type,
            "question": question,
            "answer": answer,
            "question_date": format_date(question_day, rng.randrange(24 * 60)),
            "haystack_session_ids": [s.session_id for s in haystack],
            "haystack_dates": [s.date_text() for s in haystack],
            "haystack_sessions": [s.turns for s in haystack],
            "answer_session_ids": answer_ids,
        })
    return entries


def main(argv):
    parser = argparse.ArgumentParser(
        description="Write a synthetic LongMemEval-format question file.")
    parser.add_argument("seed", metavar="SEED", type=int, help="random seed")
    parser.add_argument("out", metavar="OUT", help="the file to write")
    parser.add_argument("--questions", metavar="N", type=int, default=500,
                        help="entries (default 500)")
    parser.add_argument("--sessions-per-haystack", metavar="M", type=int, default=60,
                        help="sessions in each question's haystack (default 60)")
    parser.add_argument("--turns", metavar="T", type=int, default=10,
                        help="turns per session, at least 2 (default 10)")
    parser.add_argument("--distinct-sessions", metavar="D", type=int, default=25000,
                        help="distinct sessions over the whole file (default 25000)")
    args = parser.parse_args(argv)
    if args.questions < 0 or args.sessions_per_haystack < 0 or args.distinct_sessions < 0:
        parser.error("counts must not be negative")
    if args.turns < 2:
        parser.error("--turns must be at least 2 (a user and an assistant turn)")
    try:
        entries = generate(args.seed, args.questions, args.sessions_per_haystack, args.turns,
                           args.distinct_sessions)
    except ValueError as error:
        parser.error(str(error))
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(entries, out, ensure_ascii=False, separators=(",", ":"))
    sessions = len({i for e in entries for i in e["haystack_session_ids"]})
    print("wrote {} questions over {} distinct sessions to {}".format(
        len(entries), sessions, args.out), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
