#!/usr/bin/env python3
"""Writes a synthetic LoCoMo-format conversation file sized like the public locomo10.json.

    bench/make_locomo_synthetic.py SEED OUT

Ten conversations between two speakers each, about 6,000 turns in all over dated sessions, and
1,986 questions over the categories 1 to 5 (multi-hop, temporal, open-domain, single-hop,
adversarial) in the public file's proportions, each with evidence ids ("D3:7") that name the turns
it is about. The turns tell small events of the speakers' lives (what they bought, cooked,
visited, learned...), with replies and small talk around them, so that retrieval has to find the
right session among many of the same kind. The same seed always writes the same file.
"""

import datetime
import json
import random
import sys

NAMES = [
    "Ava", "Ben", "Caroline", "Daniel", "Elena", "Farid", "Grace", "Hiro", "Isla", "Jonah",
    "Keira", "Liam", "Maya", "Nate", "Olivia", "Pavel", "Quinn", "Rosa", "Sam", "Tara",
]

# (past tense, base form, objects); the objects are what single-hop questions ask for.
ACTIVITIES = [
    ("bought", "buy", ["a vintage record player", "a new mountain bike", "a second-hand piano",
                       "a tiny bonsai tree", "a pair of hiking boots", "an old film camera",
                       "a handmade ceramic teapot", "a kayak", "a telescope", "a sewing machine"]),
    ("painted", "paint", ["a sunrise over the lake", "a portrait of my grandmother",
                          "a mural for the library", "a field of sunflowers", "our front door",
                          "a stormy seascape", "a set of tiny landscapes"]),
    ("adopted", "adopt", ["a rescue puppy named Max", "two kittens called Pip and Moss",
                          "an elderly beagle named Rufus", "a parrot named Kiwi",
                          "a shy greyhound named Luna"]),
    ("visited", "visit", ["the science museum", "my aunt in Lisbon", "the old lighthouse",
                          "a lavender farm", "the botanical gardens", "a castle in Scotland",
                          "the night market in Taipei", "a glacier in Iceland"]),
    ("cooked", "cook", ["a spicy Thai curry", "my grandfather's lasagna", "a vegan ramen",
                        "paella for twelve people", "a Moroccan tagine", "homemade dumplings"]),
    ("read", "read", ["a novel about a lighthouse keeper", "a biography of Marie Curie",
                      "a book on urban gardening", "a collection of Irish poems",
                      "a thriller set in Oslo", "a history of jazz"]),
    ("ran", "run", ["a charity 10k race", "my first half marathon", "a trail race in the hills",
                    "a relay with my coworkers", "a midnight fun run"]),
    ("planted", "plant", ["tomatoes and basil", "an apple tree", "a row of tulips",
                          "a herb spiral", "strawberries along the fence", "wildflowers"]),
    ("joined", "join", ["a local choir", "a book club", "a climbing gym", "a chess club",
                        "a community theater group", "a volunteer fire brigade"]),
    ("built", "build", ["a treehouse for my nephew", "a bookshelf from reclaimed wood",
                        "a birdhouse", "a raised garden bed", "a small sailboat"]),
    ("learned", "learn", ["to play the ukulele", "to speak basic Japanese", "to bake sourdough",
                          "to ride a unicycle", "to knit scarves", "to dance salsa"]),
    ("baked", "bake", ["a lemon drizzle cake", "cinnamon rolls", "a three-layer birthday cake",
                       "rye bread", "blueberry muffins"]),
    ("wrote", "write", ["a short story about a haunted bakery", "a song for my mom",
                        "a letter to my old teacher", "a poem about winter",
                        "a grant proposal for the shelter"]),
    ("organized", "organize", ["a bake sale for the school", "a beach cleanup",
                               "a surprise party for my brother", "a neighborhood yard sale",
                               "a charity concert"]),
    ("photographed", "photograph", ["a family of foxes", "the northern lights",
                                    "a friend's wedding", "street markets at dawn",
                                    "migrating cranes"]),
    ("fixed", "fix", ["my grandfather's old clock", "a leaking roof", "the car's brakes",
                      "a broken violin", "the garden gate"]),
]

PLACES = [
    "at the community center", "in the park downtown", "near the beach", "with my sister",
    "with my coworkers", "at my cousin's place", "in the mountains", "with my kids",
    "at the art studio", "with a few friends", "on the rooftop", "at the lake house",
    "with my neighbor", "in the old town", "at the farmers market",
]

TIMES = [
    "last weekend", "yesterday", "on Tuesday", "last month", "this morning", "two weeks ago",
    "last Friday", "over the holidays", "a few days ago", "last night",
]

FEELINGS = [
    "It was honestly one of the best days I've had in a while.",
    "It was harder than I expected, but I'm proud of it.",
    "I was nervous at first, but it turned out great.",
    "It made me feel so calm and grounded.",
    "It reminded me of when I was a kid.",
    "Everyone was so supportive, it meant a lot.",
    "I think I'm going to make it a regular thing.",
]

REPLIES = [
    "That sounds amazing, {other}! How did it go?",
    "Wow, I'd love to hear more about that.",
    "No way, {other}, that's so cool!",
    "That's wonderful. What made you decide to do it?",
    "I'm so happy for you!",
    "That must have taken a lot of patience.",
    "You always find the best things to do.",
    "Did anyone go with you?",
    "I've always wanted to try something like that.",
    "Send me pictures next time!",
]

SMALL_TALK = [
    "Work has been pretty hectic lately, so I'm glad for the weekend.",
    "The weather here has been so gloomy all week.",
    "I've been trying to sleep earlier, it helps a lot.",
    "My mom called yesterday, she says hi.",
    "I finally cleaned out the garage, it took forever.",
    "I'm thinking about taking a trip in the fall.",
    "Have you watched anything good recently?",
    "I've been drinking way too much coffee these days.",
    "Our neighbors just got a very loud dog.",
    "I'm trying to spend less time on my phone.",
    "The traffic this morning was unbelievable.",
    "I've been meaning to call you for ages!",
    "How's your family doing?",
    "I spent most of Sunday just reading on the couch.",
]

OPENERS = ["Guess what!", "So,", "Oh, by the way,", "Big news:", "You won't believe it,", "",
           "Anyway,", "Funny story,"]

ENJOY = {
    "buy": "shopping at flea markets", "paint": "an art exhibition", "adopt": "volunteering at an animal shelter",
    "visit": "a guided city tour", "cook": "a cooking class", "read": "a literature festival",
    "run": "a marathon training group", "plant": "a gardening workshop", "join": "a community club",
    "build": "a woodworking course", "learn": "an evening language class", "bake": "a baking competition",
    "write": "a creative writing retreat", "organize": "planning a charity event",
    "photograph": "a photography walk", "fix": "a repair cafe",
}

# The public file's number of questions per category (1 to 5).
CATEGORY_COUNTS = {1: 282, 2: 321, 3: 96, 4: 841, 5: 446}
CONVERSATIONS = 10


def session_date(start, days):
    when = start + datetime.timedelta(days=days, minutes=random_state.randint(0, 12 * 60))
    hour = when.hour % 12 or 12
    half = "am" if when.hour < 12 else "pm"
    return f"{hour}:{when.minute:02d} {half} on {when.day} {when.strftime('%B')}, {when.year}"


def make_conversation(index, questions_by_category):
    rng = random_state
    speaker_a, speaker_b = rng.sample(NAMES, 2)
    speakers = (speaker_a, speaker_b)
    start = datetime.datetime(2023, 1, 1, 8, 0) + datetime.timedelta(days=rng.randint(0, 200))
    conversation = {"speaker_a": speaker_a, "speaker_b": speaker_b}
    facts = []  # (speaker, session, turn position from 1, activity, object, place, time, date)
    days = 0
    sessions = rng.randint(24, 31)
    for n in range(1, sessions + 1):
        days += rng.randint(3, 15)
        date = session_date(start, days)
        turns = []
        target = rng.randint(17, 27)
        while len(turns) < target:
            speaker = speakers[len(turns) % 2]
            other = speakers[(len(turns) + 1) % 2]
            roll = rng.random()
            if roll < 0.3:
                past, base, objects = rng.choice(ACTIVITIES)
                obj = rng.choice(objects)
                place = rng.choice(PLACES)
                time = rng.choice(TIMES)
                opener = rng.choice(OPENERS)
                text = f"{opener} I {past} {obj} {place} {time}.".strip()
                turn = {"speaker": speaker, "dia_id": f"D{n}:{len(turns) + 1}", "text": text}
                if rng.random() < 0.1:
                    turn["img_url"] = ["https://example.com/photo.jpg"]
                    turn["blip_caption"] = f"a photo of {obj}"
                    turn["query"] = obj
                turns.append(turn)
                facts.append((speaker, n, len(turns), past, base, obj, place, time, date))
                # The other speaker reacts; the teller adds how it felt.
                turns.append({"speaker": other, "dia_id": f"D{n}:{len(turns) + 1}",
                              "text": rng.choice(REPLIES).format(other=speaker)})
                turns.append({"speaker": speaker, "dia_id": f"D{n}:{len(turns) + 1}",
                              "text": rng.choice(FEELINGS)})
            else:
                turns.append({"speaker": speaker, "dia_id": f"D{n}:{len(turns) + 1}",
                              "text": rng.choice(SMALL_TALK + [r.format(other=other) for r in REPLIES])})
        conversation[f"session_{n}_date_time"] = date
        conversation[f"session_{n}"] = turns

    qa = []
    for category, count in questions_by_category.items():
        for _ in range(count):
            fact = rng.choice(facts)
            speaker, n, position, past, base, obj, place, time, date = fact
            evidence = [f"D{n}:{position}"]
            names_speaker = rng.random() < 0.85
            if category == 4:
                if names_speaker:
                    question = f"What did {speaker} {base} {place}?"
                else:
                    question = f"Who {past} {obj}?"
                answer = obj if names_speaker else speaker
            elif category == 2:
                question = f"When did {speaker} {base} {obj}?"
                answer = f"{time}, before {date}"
            elif category == 1:
                others = [f for f in facts if f[0] == speaker and f[1] != n]
                second = rng.choice(others) if others else fact
                question = f"What did {speaker} {base} and what did they {second[4]}?"
                answer = f"{obj}; {second[5]}"
                if rng.random() < 0.5:
                    evidence = [f"D{n}:{position}; D{second[1]}:{second[2]}"]
                else:
                    evidence = [f"D{n}:{position}", f"D{second[1]}:{second[2]}"]
            elif category == 3:
                question = f"Would {speaker} likely enjoy {ENJOY[base]}?"
                answer = "Likely yes"
            else:
                other = speaker_b if speaker == speaker_a else speaker_a
                question = f"What did {other} {base} {place}?"
                answer = None
            item = {"question": question, "evidence": evidence, "category": category}
            if answer is None:
                item["adversarial_answer"] = obj
            else:
                item["answer"] = answer
            qa.append(item)
    rng.shuffle(qa)
    return {"sample_id": f"conv-{index + 1}", "qa": qa, "conversation": conversation}


def split_counts():
    """The questions of each category spread over the conversations, the rest to the first."""
    per = [dict() for _ in range(CONVERSATIONS)]
    for category, total in CATEGORY_COUNTS.items():
        base, rest = divmod(total, CONVERSATIONS)
        for i in range(CONVERSATIONS):
            per[i][category] = base + (1 if i < rest else 0)
    return per


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_locomo_synthetic.py SEED OUT")
    global random_state
    random_state = random.Random(int(sys.argv[1]))
    conversations = [make_conversation(i, counts) for i, counts in enumerate(split_counts())]
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        json.dump(conversations, out, ensure_ascii=False, indent=1)
        out.write("\n")
    turns = sum(len(v) for c in conversations for k, v in c["conversation"].items()
                if k.startswith("session_") and not k.endswith("_date_time"))
    questions = sum(len(c["qa"]) for c in conversations)
    print(f"wrote {len(conversations)} conversations, {turns} turns, {questions} questions "
          f"to {sys.argv[2]}", file=sys.stderr)


random_state = random.Random(0)

if __name__ == "__main__":
    main()
