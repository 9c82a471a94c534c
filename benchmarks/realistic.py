"""Realistic chats for the scale benchmarks, saved once per size under the cache.

Each chat has 1 to 6 exchanges and 90 to 2,000 tokens of the Qwen vocabulary
(log-uniform, so short chats are as common as long ones); a quarter are
written in a non-Latin script (Chinese, Russian, Japanese or Arabic).
"""

from __future__ import annotations

import math
import os
import random
import shutil
from pathlib import Path
from typing import Any

from datasets import Dataset, DatasetDict

from benchmarks.common import write_recipe

ENGLISH = (
    "the a of to and in is that for it with as on be this by are from or an at which can we not you all "
    "model data training loss gradient batch token label mask answer question user assistant system prompt "
    "learning rate schedule warmup epoch step checkpoint memory speed accuracy evaluation metric dataset "
    "shard worker process thread kernel tensor matrix vector layer attention head embedding vocabulary "
    "explain describe compare summarise translate write improve check because however therefore example "
    "result function value error file code python library install version machine network request "
    "please thanks sure here is how what why when where could would should might also only very more"
).split()
SCRIPTS = {
    "chinese": (
        "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种"
        "面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本"
        "去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比"
        "或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总"
        "次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做"
        "必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权"
        "收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信"
        "马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连"
        "断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存"
        "候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严"
    ),
    "russian": (
        "и в не на я что он с это как а то все она так его но да ты к у же вы за бы по "
        "только её мне было вот от меня ещё нет о из ему теперь когда даже ну вдруг ли "
        "если уже или ни быть был него до вас нибудь модель данные обучение потеря "
        "градиент пакет токен метка маска ответ вопрос пользователь помощник память "
        "скорость точность оценка набор процесс поток слой внимание словарь объясните "
        "опишите сравните"
    ).split(),
    "japanese": list(
        "日本語のモデルは学習データを使って答えを書きますこれはとても大切な質問ですね確認してください東京大学"
        "研究者計算機械翻訳文章表現方法結果評価速度記憶単語辞書処理並列工程層注意あいうえおかきくけこさしすせ"
        "そたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをん"
    ),
    "arabic": (
        "في من على إلى أن هذا التي الذي مع كان عن ما لا هو هي بين كل بعد قد ذلك حتى إذا "
        "عند نموذج بيانات تدريب خسارة دفعة رمز تسمية قناع إجابة سؤال مستخدم مساعد ذاكرة "
        "سرعة دقة تقييم مجموعة عملية طبقة"
    ).split(),
}
# Tokens per unit of each script in the Qwen vocabulary, measured on these pools.
TOKENS_PER_UNIT = {"english": 1.02, "chinese": 0.97, "russian": 1.35, "japanese": 0.99, "arabic": 1.68}
MIN_TOKENS, MAX_TOKENS = 90, 2000


def text_of(rng: random.Random, script: str, tokens: int) -> str:
    units = max(1, round(tokens / TOKENS_PER_UNIT[script]))
    if script == "english":
        return " ".join(rng.choices(ENGLISH, k=units)).capitalize() + "."
    pool = SCRIPTS[script]
    if script in ("chinese", "japanese"):
        return "".join(rng.choices(pool, k=units)) + "。"
    return " ".join(rng.choices(pool, k=units)) + "."


def realistic_chat(rng: random.Random) -> list[dict[str, str]]:
    script = rng.choice(list(SCRIPTS)) if rng.random() < 0.25 else "english"
    total = math.exp(rng.uniform(math.log(MIN_TOKENS), math.log(MAX_TOKENS)))
    # An exchange carries 10 tokens of template and at least 20 of text; answers are three times as long as questions.
    exchanges = min(rng.randint(1, 6), int(total // 30))
    per_exchange = total / exchanges - 10
    messages = []
    for _ in range(exchanges):
        messages.append({"role": "user", "content": text_of(rng, script, max(1, round(per_exchange / 4)))})
        messages.append({"role": "assistant", "content": text_of(rng, script, max(1, round(per_exchange * 3 / 4)))})
    return messages


def realistic_rows(count: int, seed: int = 0) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    return [{"messages": realistic_chat(rng)} for _ in range(count)]


def saved_realistic_dataset(cache: Path, rows: int) -> Path:
    """A saved DatasetDict of `rows` realistic training chats (and 1,000 test chats)."""
    path = cache / f"realistic-{rows}"
    if (path / "dataset_dict.json").exists():
        return path
    building = path.with_name(f"{path.name}.{os.getpid()}")
    shutil.rmtree(building, ignore_errors=True)
    chunk = 100_000

    def generate():  # in chunks, so that a million chats never sit in memory at once
        for start in range(0, rows, chunk):
            yield from realistic_rows(min(chunk, rows - start), seed=start)

    train = Dataset.from_generator(generate, cache_dir=str(building / "generator-cache"))
    test = Dataset.from_list(realistic_rows(1000, seed=-1))
    DatasetDict({"train": train, "test": test}).save_to_disk(str(building), max_shard_size="1GB")
    shutil.rmtree(building / "generator-cache", ignore_errors=True)
    os.replace(building, path)
    return path


def recipe(cache: Path) -> Path:
    return write_recipe(cache / "realistic-recipe")
