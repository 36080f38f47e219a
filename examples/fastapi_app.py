"""A small web service on the example models, on the asynchronous road.

    python examples/fastapi_app.py sqlite+aiosqlite:///app.db 8000
    python examples/fastapi_app.py mysql+aiomysql://user:password@host:3306/db 8000
    python examples/fastapi_app.py postgresql+asyncpg://user:password@host:5432/db 8000

Request bodies are the models' create and update schemas (an over-long name
or an unknown field is a 422 before any statement runs), answers their read
schemas.  Every request runs in one transaction (TransactionMiddleware),
committed before its answer is sent.  Moving a post to another user locks
the post and both users first (forUpdate=True), so two moves of one post
cannot both read it as theirs.
"""
import asyncio
import contextlib
import os
import sys
from typing import TYPE_CHECKING, Any, AsyncIterator, List, Optional

import uvicorn
from fastapi import FastAPI, HTTPException, Query, Response
from pydantic import BaseModel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from Tavrik.DB import connect  # noqa: E402
from Tavrik.DB.DB import DB  # noqa: E402
from Tavrik.Ext import generate_table  # noqa: E402
from Tavrik.Ext.Olvane import Olvane  # noqa: E402
from Tavrik.Ext.web import TransactionMiddleware  # noqa: E402

from models import Post, Profile, User  # noqa: E402

# The schemas are classes made at run time: a type checker knows them as
# pydantic models, FastAPI reads the real ones.
if TYPE_CHECKING:
    UserCreate = BaseModel
    UserUpdate = BaseModel
    ProfileCreate = BaseModel
    PostCreate = BaseModel
    UserRead = BaseModel
    UserRow = BaseModel
    PostRead = BaseModel
else:
    UserCreate, UserUpdate = User.createSchema(), User.updateSchema()
    ProfileCreate, PostCreate = Profile.createSchema(), Post.createSchema()
    UserRead, UserRow, PostRead = User.readSchema(depth=1), User.readSchema(depth=0), Post.readSchema(depth=0)


class NewUser(UserCreate):
    """A user with the rows saved along with it."""

    profile: Optional[ProfileCreate] = None
    posts: List[PostCreate] = []


class UserPage(BaseModel):
    page: int
    pageSize: int
    total: int
    totalPage: int
    content: List[UserRow]


@contextlib.asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    connector: Any = connect(os.environ["TAVRIK_APP_URL"])
    DB.create(connector)
    while not getattr(connector, "isReady", True):
        await asyncio.sleep(0.01)
    made = generate_table(connector)
    if made is not None:
        await made
    yield
    DB.drop()
    await connector.close()


app = FastAPI(lifespan=lifespan)
app.add_middleware(TransactionMiddleware)


async def found(user_id: int) -> User:
    user = await User.getAsyncExecutor().findOneBy(User.id == user_id)
    if user is None:
        raise HTTPException(status_code=404, detail="no user %d" % user_id)
    return user


@app.post("/users", status_code=201, response_model=UserRead)
async def create_user(body: NewUser) -> BaseModel:
    values = body.model_dump(exclude={"profile", "posts"})
    profile = Profile(**body.profile.model_dump()) if body.profile is not None else None
    user = await User.getAsyncExecutor().save(
        User(**values, profile=profile, posts=[Post(**p.model_dump()) for p in body.posts]))
    return UserRead.model_validate(user)


@app.get("/users/{user_id}", response_model=UserRead)
async def read_user(user_id: int) -> BaseModel:
    user = await found(user_id)
    await User.getAsyncExecutor().findForeignKey(user)
    return UserRead.model_validate(user)


@app.get("/users", response_model=UserPage)
async def list_users(page: int = Query(1, ge=1), size: int = Query(10, ge=1, le=100)) -> UserPage:
    result = await Olvane(User, page=page, pageSize=size).filter().orderBy(User.id).execute()
    return UserPage(page=result.page, pageSize=result.pageSize, total=result.total, totalPage=result.totalPage,
                    content=[UserRow.model_validate(u) for u in result.content])


@app.patch("/users/{user_id}", response_model=UserRow)
async def update_user(user_id: int, body: UserUpdate) -> BaseModel:
    user = await found(user_id)
    changed = body.model_dump(exclude_unset=True)
    for key, value in changed.items():
        setattr(user, key, value)
    if changed:
        await User.getAsyncExecutor().update(user, columns=[getattr(User, key) for key in changed])
    return UserRow.model_validate(user)


@app.delete("/users/{user_id}", status_code=204)
async def delete_user(user_id: int) -> Response:
    user = await found(user_id)
    await User.getAsyncExecutor().delete(user)
    return Response(status_code=204)


@app.post("/posts/{post_id}/move", response_model=PostRead)
async def move_post(post_id: int, to: int) -> BaseModel:
    # A block of its own inside the request's (a savepoint): either the post
    # moves whole or not at all.  Users are locked in key order, so two moves
    # between the same users cannot wait on each other.
    async with DB.getInstance().connector.transaction() as con:
        posts, users = Post.getAsyncExecutor(con), User.getAsyncExecutor(con)
        post = await posts.findOneBy(Post.id == post_id, forUpdate=True)
        if post is None:
            raise HTTPException(status_code=404, detail="no post %d" % post_id)
        ids = {to}
        if post.user_id is not None:
            ids.add(post.user_id)
        locked = await users.findAllBy(User.id.in_(sorted(ids)), orderBy=User.id, forUpdate=True)
        if to not in {u.id for u in locked}:
            raise HTTPException(status_code=404, detail="no user %d" % to)
        post.user_id = to
        await posts.update(post, columns=[Post.user_id])
    return PostRead.model_validate(post)


if __name__ == "__main__":
    os.environ["TAVRIK_APP_URL"] = sys.argv[1]
    uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[2]), log_level="warning", lifespan="on")
